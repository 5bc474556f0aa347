#!/usr/bin/env bash
# The admin API under load: CLIENTS concurrent clients, each on a keep-alive connection of
# its own from a loopback address of its own (127.0.0.2, 127.0.0.3, ...), create a domain
# and delete it again, over and over, for DURATION seconds, against the real server binary
# with stand-in Postfix tools (every tool exits 0 at once) under a temporary root and a
# throwaway PostgreSQL cluster. Prints the latency distribution of creations and deletions,
# the answers by status class, and creation p99 against the 200 ms goal.
#
#   bench/http/domains.sh [path/to/build]      (default: <repo>/build; built here when needed)
#
# Settings (environment): CLIENTS=50 DURATION=20 WARMUP=2, BUILD=0 to use the binaries as
# they are. A benchmark run by hand, not a test.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
. "$REPO/scripts/lib/pg-cluster.sh"
BUILD_DIR=$(realpath "${1:-$REPO/build}")
CLIENTS=${CLIENTS:-50}
DURATION=${DURATION:-20}
WARMUP=${WARMUP:-2}

if [ "${BUILD:-1}" != 0 ] && ! cmake --build "$BUILD_DIR" -j"$(nproc)" --target tarnwell-quayline policy_bench_seed >"$BUILD_DIR/domains-bench-build.log" 2>&1; then
  tail -n 40 "$BUILD_DIR/domains-bench-build.log" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/twql-domains-bench.XXXXXX)
chmod 755 "$WORK"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  twql_pg_stop "$WORK/pg"
  rm -rf "$WORK"
}
trap cleanup EXIT

# Stand-ins for every tool a domain change may run; nothing else of the host is reached.
mkdir -p "$WORK/tools"
for tool in postconf postmap postfix systemctl doveadm opendkim-genkey; do
  printf '#!/bin/bash\nexit 0\n' >"$WORK/tools/$tool"
  chmod 755 "$WORK/tools/$tool"
done

echo "starting a throwaway PostgreSQL cluster ..."
twql_pg_start "$WORK/pg"
"$BUILD_DIR/bench/policy_bench_seed" --url="$TWQL_TEST_PG_URL" --domain=seed.example --senders=1 >/dev/null

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/root/etc/tarnwell-quayline" "$WORK/root/etc/postfix"
touch "$WORK/root/etc/postfix/master.cf"
(
  cd "$WORK/root/etc/tarnwell-quayline"
  exec env -i PATH="$WORK/tools:/usr/bin:/bin" TWQL_ROOT="$WORK/root" TWQL_POLICY_ADDR=127.0.0.1:0 \
    DATABASE_URL="$TWQL_TEST_PG_URL" API_KEY=bench-api-key MAIL_BASE_DIR=/var/mail/vhosts \
    JWT_SECRET=bench-0123456789abcdef0123456789abcdef LISTEN_ADDR="0.0.0.0:$PORT" \
    "$BUILD_DIR/tarnwell-quayline" >"$WORK/server.out" 2>&1
) &
SERVER_PID=$!
for i in $(seq 1 300); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.out" >&2; exit 1; }
  sleep 0.1
done

python3 "$REPO/bench/http/domains_load.py" --port="$PORT" --clients="$CLIENTS" --duration="$DURATION" \
  --warmup="$WARMUP" --api-key=bench-api-key
