#!/usr/bin/env bash
# Runs the policy load generator on loopback, with the same senders and the same request
# mix, against four policy servers and prints one table with the ratios to ours:
#   quayline          our server (the real binary, its policy listener on a free port)
#   postfwd           Debian's postfwd2, a per-sasl_username daily message limit
#   policyd-rate-limit  Debian's policyd-rate-limit, a per-sasl_username daily limit,
#                     PostgreSQL backend on the same cluster
#   dunno-floor       a server that answers DUNNO to everything (the protocol floor)
# For ours it also prints where a judged request's time goes: histograms of the wait for a
# database thread, the sender lookup, the counter upsert and the hand-back to the loop,
# over the measured part of the first run (the server keeps them with TWQL_POLICY_TIMINGS).
# For ours it also prints the resident memory with IDLE idle connections held open (and
# runs the load once more beside them), and, with PostgreSQL frozen (SIGSTOP on every
# process of the cluster), the latency distribution of the answers (all DUNNO when it
# works) and how long after SIGCONT the server answers from the database again.
# Installs the two Debian peers when missing, builds what it needs (Release) and starts a
# throwaway PostgreSQL cluster. Run as root on a machine of the project's kind; takes a
# few minutes. A benchmark run by hand, not a test.
#
# Settings (environment): CONNECTIONS=100 DURATION=20 WARMUP=3 RCPTS=3 MIX=70,20,10
# SENDERS=200 LIMIT=500 IDLE=1000 FROZEN_DURATION=8 BUILD_DIR=<repo>/build-bench
# PEERS="postfwd policyd-rate-limit dunno-floor" (the servers compared with ours)
#
# Equivalence of the limits: our server counts a message once, at its first recipient
# request, against max_send_per_day=LIMIT. postfwd counts the first recipient request of
# each message (recipient_count 0) with rate(sasl_username/LIMIT/86400). policyd-rate-limit
# counts every accepted recipient request, so it gets LIMIT*RCPTS per day.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/../.." && pwd)
. "$REPO/scripts/lib/deps.sh"
. "$REPO/scripts/lib/pg-cluster.sh"

CONNECTIONS=${CONNECTIONS:-100}
DURATION=${DURATION:-20}
WARMUP=${WARMUP:-3}
RCPTS=${RCPTS:-3}
MIX=${MIX:-70,20,10}
SENDERS=${SENDERS:-200}
LIMIT=${LIMIT:-500}
IDLE=${IDLE:-1000}
FROZEN_DURATION=${FROZEN_DURATION:-8}
BUILD_DIR=${BUILD_DIR:-$REPO/build-bench}
PEERS=${PEERS:-postfwd policyd-rate-limit dunno-floor}
DOMAIN=bench.example

[ "$(id -u)" -eq 0 ] || { echo "compare.sh: run as root (installs packages, starts PostgreSQL)" >&2; exit 1; }

peer() { [[ " $PEERS " == *" $1 "* ]]; }
peer_packages=()
if peer postfwd; then peer_packages+=(postfwd); fi
if peer policyd-rate-limit; then peer_packages+=(policyd-rate-limit python3-psycopg2); fi
twql_install_packages "${TWQL_BUILD_PACKAGES[@]}" postgresql "${peer_packages[@]}"

echo "building (Release) in $BUILD_DIR ..."
mkdir -p "$BUILD_DIR"
if ! { cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DTWQL_BUILD_TESTS=OFF &&
       cmake --build "$BUILD_DIR" -j"$(nproc)" --target tarnwell-quayline policy_load dunno_server policy_bench_seed
     } >"$BUILD_DIR/compare-build.log" 2>&1; then
  tail -n 40 "$BUILD_DIR/compare-build.log" >&2
  exit 1
fi
LOAD="$BUILD_DIR/bench/policy_load"

WORK=$(mktemp -d /tmp/twql-policy-bench.XXXXXX)
chmod 755 "$WORK"
SERVER_PID=""
SYSLOG_PID=""
HOLD_PID=""
FROZEN_PIDS=""
stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  SERVER_PID=""
}
cleanup() {
  if [ -n "$FROZEN_PIDS" ]; then kill -CONT $FROZEN_PIDS 2>/dev/null || true; fi
  if [ -n "$HOLD_PID" ]; then kill "$HOLD_PID" 2>/dev/null || true; fi
  stop_server
  if [ -f "$WORK/postfwd/postfwd.pid" ]; then
    postfwd2 --pidfile="$WORK/postfwd/postfwd.pid" --kill >/dev/null 2>&1 || true
  fi
  if [ -n "$SYSLOG_PID" ]; then kill "$SYSLOG_PID" 2>/dev/null || true; fi
  twql_pg_stop "$WORK/pg"
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
  local port=$1 i
  for i in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "compare.sh: nothing listens on 127.0.0.1:$port" >&2
  return 1
}

wait_port_closed() {
  local port=$1 i
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || return 0
    sleep 0.1
  done
}

RESULTS="$WORK/results.csv"
: >"$RESULTS"
run_load() {
  local label=$1 port=$2
  echo "  load: $CONNECTIONS connections, ${WARMUP}s warm-up, ${DURATION}s measured ..."
  "$LOAD" --addr="127.0.0.1:$port" --connections="$CONNECTIONS" --duration="$DURATION" --warmup="$WARMUP" \
    --rcpts="$RCPTS" --mix="$MIX" --senders="$SENDERS" --domain="$DOMAIN" --label="$label" --csv >>"$RESULTS"
}

psql_admin() {
  twql_as_postgres psql -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -v ON_ERROR_STOP=1 -c "$1" >/dev/null
}

echo "starting a throwaway PostgreSQL cluster ..."
twql_pg_start "$WORK/pg"
PG_PORT=${TWQL_TEST_PG_URL##*:}
PG_PORT=${PG_PORT%%/*}
psql_admin "CREATE DATABASE quayline"
psql_admin "CREATE DATABASE ratelimit"
"$BUILD_DIR/bench/policy_bench_seed" --url="postgresql://postgres@127.0.0.1:$PG_PORT/quayline" \
  --domain="$DOMAIN" --senders="$SENDERS" --limit="$LIMIT"

# (a) our server: the real binary with its own root for logs and a free HTTP port.
echo "quayline ..."
PORT=$(free_port)
mkdir -p "$WORK/root/etc/tarnwell-quayline"
(
  cd "$WORK/root/etc/tarnwell-quayline"
  exec env -i PATH="$PATH" TWQL_ROOT="$WORK/root" TWQL_POLICY_ADDR="127.0.0.1:$PORT" \
    DATABASE_URL="postgresql://postgres@127.0.0.1:$PG_PORT/quayline" API_KEY=bench-api-key \
    JWT_SECRET=bench-0123456789abcdef0123456789abcdef LISTEN_ADDR="127.0.0.1:$(free_port)" \
    TWQL_POLICY_TIMINGS=/policy-timings "$BUILD_DIR/tarnwell-quayline" >"$WORK/quayline.out" 2>&1
) &
SERVER_PID=$!
wait_port "$PORT"
rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$SERVER_PID/status"; }
RSS_FRESH=$(rss_mb)
# The histograms are rewritten once a second: one snapshot just after the warm-up, one
# after the load; their difference is the measured part (give or take a second).
TIMINGS="$WORK/root/policy-timings"
( sleep "$WARMUP"; sleep 1.1; cp "$TIMINGS" "$WORK/timings.start" 2>/dev/null || : >"$WORK/timings.start" ) &
SNAPSHOT_PID=$!
run_load quayline "$PORT"
wait "$SNAPSHOT_PID" || true
sleep 1.1
cp "$TIMINGS" "$WORK/timings.end"
RSS_LOADED=$(rss_mb)

# Postfix's idle smtpd processes: IDLE connections, each answered once, then left open.
echo "  holding $IDLE idle connections ..."
"$LOAD" --addr="127.0.0.1:$PORT" --connections="$IDLE" --mix=0,100,0 --hold >"$WORK/hold.out" 2>&1 &
HOLD_PID=$!
for i in $(seq 1 600); do
  grep -q '^holding' "$WORK/hold.out" && break
  kill -0 "$HOLD_PID" 2>/dev/null || { cat "$WORK/hold.out" >&2; exit 1; }
  sleep 0.1
done
sleep 1
RSS_IDLE=$(rss_mb)
run_load "quayline+${IDLE}idle" "$PORT"
kill "$HOLD_PID" 2>/dev/null || true
wait "$HOLD_PID" 2>/dev/null || true
HOLD_PID=""

# PostgreSQL frozen: every process of the cluster stopped; every request of the load is an
# authenticated one, so every answer waits for the database (or its deadline).
echo "  PostgreSQL frozen for ${FROZEN_DURATION}s ..."
POSTMASTER=$(head -n 1 "$WORK/pg/data/postmaster.pid")
FROZEN_PIDS="$POSTMASTER $(pgrep -P "$POSTMASTER" | tr '\n' ' ')"
kill -STOP $FROZEN_PIDS
FROZEN_CSV=$("$LOAD" --addr="127.0.0.1:$PORT" --connections="$CONNECTIONS" --duration="$FROZEN_DURATION" --warmup=0 \
  --rcpts="$RCPTS" --mix=100,0,0 --senders="$SENDERS" --domain="$DOMAIN" --label=frozen --csv || true)
kill -CONT $FROZEN_PIDS
FROZEN_PIDS=""
RECOVERY=$("$LOAD" --addr="127.0.0.1:$PORT" --until-answer="suspended@$DOMAIN" --duration=30 || true)
stop_server

if peer postfwd; then
# (b) postfwd2: the rate limit counts each message's first recipient request per login.
# Its daemons refuse to start without a syslog to talk to; where the host has none, a
# sink on 127.0.0.1:514 (UDP) stands in and keeps what they say in postfwd/syslog.log.
echo "postfwd ..."
PORT=$(free_port)
mkdir -p "$WORK/postfwd"
chown postfw: "$WORK/postfwd"
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("127.0.0.1", 514))
except OSError:
    sys.exit(0)
with open(sys.argv[1], "ab", buffering=0) as log:
    while True:
        log.write(s.recv(65536).rstrip(b"\0") + b"\n")
' "$WORK/postfwd/syslog.log" &
SYSLOG_PID=$!
cat >"$WORK/postfwd/postfwd.cf" <<EOF
id=DAILY; protocol_state==RCPT; sasl_username=~^.+\$; recipient_count==0; action=rate(sasl_username/$LIMIT/86400/REJECT Daily send limit of $LIMIT messages reached)
id=DEFAULT; action=DUNNO
EOF
# One pre-forked child per connection: a child serves one connection for as long as it lasts.
postfwd2 --file="$WORK/postfwd/postfwd.cf" --interface=127.0.0.1 --port="$PORT" \
  --user=postfw --group=postfw --pidfile="$WORK/postfwd/postfwd.pid" \
  --cache_proto=unix --cache_port="$WORK/postfwd/cache.socket" --cache=0 --nodns --perfmon --socktype=inet \
  --min_servers="$((CONNECTIONS + 4))" --max_servers="$((CONNECTIONS + 20))" \
  --min_spare_servers=4 --max_spare_servers="$((CONNECTIONS + 10))" >"$WORK/postfwd.out" 2>&1
wait_port "$PORT"
sleep 3  # let the pre-forked children come up
run_load postfwd "$PORT"
postfwd2 --pidfile="$WORK/postfwd/postfwd.pid" --kill >/dev/null 2>&1 || true
wait_port_closed "$PORT"
kill "$SYSLOG_PID" 2>/dev/null || true
wait "$SYSLOG_PID" 2>/dev/null || true
SYSLOG_PID=""
fi

if peer policyd-rate-limit; then
# (c) policyd-rate-limit with its PostgreSQL backend on the same cluster.
echo "policyd-rate-limit ..."
PORT=$(free_port)
mkdir -p "$WORK/prl"
chown policyd-rate-limit: "$WORK/prl"
cat >"$WORK/prl/policyd-rate-limit.yaml" <<EOF
debug: False
user: "policyd-rate-limit"
group: "policyd-rate-limit"
pidfile: "$WORK/prl/policyd-rate-limit.pid"
pgsql_config:
    database: "ratelimit"
    user: "postgres"
    host: "127.0.0.1"
    port: $PG_PORT
backend: 2
SOCKET: ["127.0.0.1", $PORT]
limits:
    - [$((LIMIT * RCPTS)), 86400]
limits_by_id: {}
limit_by_sasl: True
limit_by_sender: False
limit_by_ip: False
limited_networks: []
success_action: "dunno"
fail_action: "REJECT Daily send limit of $LIMIT messages reached"
db_error_action: "dunno"
report: False
delay_to_close: 300
EOF
policyd-rate-limit --file "$WORK/prl/policyd-rate-limit.yaml" >"$WORK/prl.out" 2>&1 &
SERVER_PID=$!
wait_port "$PORT"
run_load policyd-rate-limit "$PORT"
stop_server
fi

if peer dunno-floor; then
# (d) the protocol floor.
echo "dunno-floor ..."
PORT=$(free_port)
"$BUILD_DIR/bench/dunno_server" "127.0.0.1:$PORT" &
SERVER_PID=$!
wait_port "$PORT"
run_load dunno-floor "$PORT"
stop_server
fi

echo
echo "policy servers on loopback, $(nproc) cores: $CONNECTIONS connections, mix auth,unauth,unknown=$MIX," \
  "$RCPTS recipients per message, $SENDERS senders, daily limit $LIMIT messages"
awk -F, '
  { label[NR]=$1; rps[NR]=$4; p50[NR]=$5; p99[NR]=$6; p999[NR]=$7; dunno[NR]=$8; rej[NR]=$9; other[NR]=$10; err[NR]=$11
    if ($1 == "quayline") { base=NR } }
  END {
    printf "%-20s %10s %9s %9s %9s %9s %9s %7s %8s %8s\n", "server", "req/s", "p50 ms", "p99 ms", "p99.9 ms",
           "DUNNO", "REJECT", "other", "req/s/us", "p99/us"
    for (i = 1; i <= NR; i++)
      printf "%-20s %10d %9.3f %9.3f %9.3f %9d %9d %7d %8.2f %8.2f\n", label[i], rps[i], p50[i]/1000, p99[i]/1000,
             p999[i]/1000, dunno[i], rej[i], other[i] + err[i], rps[i]/rps[base], (p99[base] > 0 ? p99[i]/p99[base] : 0)
  }' "$RESULTS"
echo
echo "quayline, judged requests (database), measured part of the first run: share of requests per bucket (us)"
awk '
  FNR == NR { start[$1 " " $2] = $3; next }
  { key = $1 " " $2; n = $3 - start[key]; stage[$1] = 1; bound[$1, ++nb[$1]] = $2; cnt[$1, nb[$1]] = n; tot[$1] += n
    if (!($1 in order)) { order[$1] = ++ns; names[ns] = $1 } }
  function q(s, f,   i, acc) { acc = 0
    for (i = 1; i <= nb[s]; i++) { acc += cnt[s, i]; if (acc >= f * tot[s]) return bound[s, i] }
    return "inf" }
  END {
    printf "%-11s %9s %7s %7s %7s %7s |", "stage", "count", "p50<=", "p90<=", "p99<=", "p99.9<="
    for (i = 1; i <= nb[names[1]]; i++) printf " %5s", bound[names[1], i]
    printf "\n"
    for (k = 1; k <= ns; k++) {
      s = names[k]
      printf "%-11s %9d %7s %7s %7s %7s |", s, tot[s], q(s, .5), q(s, .9), q(s, .99), q(s, .999)
      for (i = 1; i <= nb[s]; i++) printf " %5.1f", (tot[s] > 0 ? 100 * cnt[s, i] / tot[s] : 0)
      printf "\n"
    }
    print "(batch_size in requests, not us; lookup and upsert counted once per request of the batch)"
  }' "$WORK/timings.start" "$WORK/timings.end"
echo
echo "quayline resident memory: ${RSS_FRESH} MB at start, ${RSS_LOADED} MB after the load," \
  "${RSS_IDLE} MB with $IDLE idle connections open"
echo "$FROZEN_CSV" | awk -F, -v conns="$CONNECTIONS" -v rec="$RECOVERY" '
  NF >= 12 {
    printf "PostgreSQL frozen (SIGSTOP), %d connections, authenticated requests only: %d answers, %d DUNNO, %d other\n",
           conns, $2, $8, $9 + $10
    printf "  latency p50 %.1f ms, p99 %.1f ms, p99.9 %.1f ms, slowest %.1f ms\n", $5/1000, $6/1000, $7/1000, $12/1000
  }
  END { printf "  judged answers again %s s after SIGCONT\n", rec }'
