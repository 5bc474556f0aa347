#!/usr/bin/env bash
# The operations benchmark, printed as one table:
#   1. mail statistics over a generated journal of LINES lines (journalctl stands in as a
#      `cat` of the file), against `grep -c` on the same text;
#   2. export and restore of MAILBOXES mailboxes (100 domains, MAILBOXES/10 aliases), against
#      pg_dump / pg_restore (custom format, data only) of the same three tables;
#   3. the list routes with MAILBOXES rows each (mailboxes, domains, aliases, audit trail),
#      through the server binary over HTTP, whole and page by page (limit=1000), against
#      psql's COPY of the same columns in the same order;
# each with elapsed seconds and peak resident memory, and our time over the other's. Uses
# TWQL_TEST_PG_URL's server when set, else a throwaway cluster. A benchmark run by hand,
# not a test.
#
# Settings (environment): LINES=1000000 MAILBOXES=100000 BUILD_DIR=<repo>/build
#   PARTS="stats backup lists" (the parts to run; the lists need the backup's rows, which
#   are seeded either way), RUNS=3 (each list timing is the median of RUNS runs: on a
#   shared machine one run says little)
set -euo pipefail

REPO=$(cd "$(dirname "$0")/../.." && pwd)
. "$REPO/scripts/lib/pg-cluster.sh"
LINES=${LINES:-1000000}
MAILBOXES=${MAILBOXES:-100000}
BUILD_DIR=${BUILD_DIR:-$REPO/build}
PARTS=${PARTS:-stats backup lists}
RUNS=${RUNS:-3}
part() { [[ " $PARTS " == *" $1 "* ]]; }

cmake --build "$BUILD_DIR" --target operations_bench tarnwell-quayline >"$BUILD_DIR/operations-bench-build.log" 2>&1 ||
  { tail -n 40 "$BUILD_DIR/operations-bench-build.log" >&2; exit 1; }
BENCH="$BUILD_DIR/bench/operations_bench"

WORK=$(mktemp -d /tmp/twql-ops-bench.XXXXXX)
chmod 755 "$WORK"
CLUSTER=""
cleanup() {
  [ -n "$CLUSTER" ] && twql_pg_stop "$CLUSTER" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# "seconds maxrss_kb" of a command, from GNU time.
measure() { /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err"; cat "$WORK/time"; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" "$WORK/out"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

if part stats; then
echo "== mail statistics, $LINES journal lines"
"$BENCH" gen-journal "$WORK/journal" "$LINES"
mkdir -p "$WORK/bin"
printf '#!/bin/sh\nexec /bin/cat %s\n' "$WORK/journal" >"$WORK/bin/journalctl"
chmod 755 "$WORK/bin/journalctl"
read -r ours_s ours_kb < <(PATH="$WORK/bin:/usr/bin:/bin" measure "$BENCH" stats)
counts=$(sed -n 's/.*\({.*}\).*/\1/p' "$WORK/out")
read -r grep_s grep_kb < <(measure grep -c 'sasl_method=' "$WORK/journal")
printf '%-34s %9s %12s\n' "" seconds "peak RSS kB"
printf '%-34s %9s %12s   %s\n' "quayline statistics" "$ours_s" "$ours_kb" "$counts"
printf '%-34s %9s %12s\n' "grep -c sasl_method=" "$grep_s" "$grep_kb"
printf '%-34s %9s\n' "ratio (goal <= 1.5)" "$(ratio "$ours_s" "$grep_s")"
fi

if [ -z "${TWQL_TEST_PG_URL:-}" ]; then
  CLUSTER="$WORK/pg"; mkdir -p "$CLUSTER"; chmod 755 "$CLUSTER"
  twql_pg_start "$CLUSTER" >/dev/null
fi
DB="twql_ops_bench_$$"
psql -q "$TWQL_TEST_PG_URL" -c "CREATE DATABASE $DB" >/dev/null
URL="${TWQL_TEST_PG_URL%/*}/$DB"
trap 'psql -q "$TWQL_TEST_PG_URL" -c "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1; cleanup' EXIT
"$BENCH" seed "$URL" "$MAILBOXES"

if part backup; then
echo "== backup of $MAILBOXES mailboxes"
read -r exp_s exp_kb < <(measure "$BENCH" export "$URL" "$WORK/backup.json")
doc_bytes=$(field bytes)
read -r res_s res_kb < <(measure "$BENCH" restore "$URL" "$WORK/backup.json")
read -r dump_s dump_kb < <(measure pg_dump -Fc --data-only -t domains -t mailboxes -t aliases -f "$WORK/dump" "$URL")
psql -q "$URL" -c "TRUNCATE aliases, mailboxes, domains RESTART IDENTITY CASCADE" >/dev/null
read -r prs_s prs_kb < <(measure pg_restore --data-only -d "$URL" "$WORK/dump")
printf '%-34s %9s %12s\n' "" seconds "peak RSS kB"
printf '%-34s %9s %12s   document %s bytes\n' "quayline export" "$exp_s" "$exp_kb" "$doc_bytes"
printf '%-34s %9s %12s\n' "quayline restore" "$res_s" "$res_kb"
printf '%-34s %9s %12s   dump %s bytes\n' "pg_dump -Fc (3 tables, data)" "$dump_s" "$dump_kb" "$(stat -c %s "$WORK/dump")"
printf '%-34s %9s %12s\n' "pg_restore --data-only" "$prs_s" "$prs_kb"
printf '%-34s %9s\n' "export ratio (goal <= 1.5)" "$(ratio "$exp_s" "$dump_s")"
printf '%-34s %9s\n' "restore ratio (goal <= 2)" "$(ratio "$res_s" "$prs_s")"
printf '%-34s %9s\n' "restore RSS / document (goal <= 2)" "$(ratio "$res_kb" "$((doc_bytes / 1024))")"
fi
part lists || exit 0

echo "== lists of $MAILBOXES rows through the HTTP API"
# Every list at the same size: domains, aliases and audit entries topped up to MAILBOXES
# (the seed gives ids of its own, so the sequences are moved past them first).
psql -q "$URL" -c "SELECT setval('domains_id_seq', (SELECT max(id) FROM domains)), \
  setval('aliases_id_seq', (SELECT max(id) FROM aliases))" \
  -c "INSERT INTO domains (name, outgoing_ip) SELECT 'x' || g || '.example', '' \
  FROM generate_series(101, $MAILBOXES) g" \
  -c "INSERT INTO aliases (domain_id, source, destination) SELECT 1 + g % 100, 'more' || g || '@d1.example', \
  'user1@d1.example' FROM generate_series(1, $MAILBOXES - $MAILBOXES / 10) g" \
  -c "INSERT INTO audit_logs (actor, method, path, status_code, ip, timestamp) SELECT 'admin', 'POST', \
  '/api/v1/domains', 201, '127.0.0.1', TIMESTAMP '2026-01-01' + g * INTERVAL '1 second' \
  FROM generate_series(1, $MAILBOXES) g" -c "ANALYZE" >/dev/null
# The server with no tools on its PATH (nothing on the host is touched) under a temporary root.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
mkdir -p "$WORK/root/etc/tarnwell-quayline" "$WORK/nobin"
(cd "$WORK/root/etc/tarnwell-quayline" &&
  exec env -i PATH="$WORK/nobin" TWQL_ROOT="$WORK/root" LISTEN_ADDR="127.0.0.1:$PORT" DATABASE_URL="$URL" \
    API_KEY=bench-api-key JWT_SECRET="$(openssl rand -hex 32)" TWQL_POLICY_ADDR="127.0.0.1:$(free_port)" \
    "$BUILD_DIR/tarnwell-quayline" >"$WORK/server.log" 2>&1) &
SERVER_PID=$!
trap 'kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null || true; psql -q "$TWQL_TEST_PG_URL" -c "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1; cleanup' EXIT
for _ in $(seq 100); do
  curl -sf -o /dev/null -H 'X-API-Key: bench-api-key' "http://127.0.0.1:$PORT/api/v1/domains?limit=1" && break
  sleep 0.2
done
hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$SERVER_PID/status"; }
printf '%-34s %9s %9s %9s %9s %12s\n' "" "whole s" "ratio" "pages s" "ratio" "server kB"
median() { sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "-" }'; }
list_row() {  # route member columns table order [pages-only]
  local run copy_s whole_s pages_s copies="" wholes="" pages="" whole_ratios="" page_ratios=""
  # Each run times COPY next to ours, so a ratio compares times taken under the same load.
  for run in $(seq "$RUNS"); do
    copy_s=$(measure psql -q "$URL" -c "COPY (SELECT $3 FROM $4 ORDER BY $5) TO STDOUT" | cut -d' ' -f1)
    if [ -z "${6:-}" ]; then
      whole_s=$(measure curl -sf -H 'X-API-Key: bench-api-key' "http://127.0.0.1:$PORT$1" | cut -d' ' -f1)
      wholes+="$whole_s"$'\n' whole_ratios+="$(ratio "$whole_s" "$copy_s")"$'\n'
    fi
    python3 "$REPO/bench/operations/list_walk.py" "$PORT" bench-api-key "$1" "$2" >"$WORK/out"
    pages_s=$(field pages_s)
    copies+="$copy_s"$'\n' pages+="$pages_s"$'\n' page_ratios+="$(ratio "$pages_s" "$copy_s")"$'\n'
  done
  printf '%-34s %9s %9s %9s %9s %12s   rows %s, COPY %s s\n' "GET $1" \
    "$(printf '%s' "$wholes" | median)" "$(printf '%s' "$whole_ratios" | median)" \
    "$(printf '%s' "$pages" | median)" "$(printf '%s' "$page_ratios" | median)" "$(hwm)" "$(field rows)" \
    "$(printf '%s' "$copies" | median)"
}
list_row /api/v1/mailboxes mailboxes "id, domain_id, username, quota, active, created_at" mailboxes "username, id"
list_row /api/v1/domains domains "id, name, active, outgoing_ip, created_at" domains "name, id"
list_row /api/v1/aliases aliases "id, domain_id, source, destination, created_at" aliases "source, id"
list_row /api/v1/audit/logs entries "id, actor, method, path, status_code, ip, timestamp" audit_logs \
  "timestamp DESC, id DESC" pages-only
echo "(median of $RUNS runs, ratios each against the COPY of its own run; goal: <= 1.3 x COPY;"
echo " the audit trail is answered a page at a time only)"
