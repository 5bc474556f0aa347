#!/usr/bin/env bash
# The operations benchmark, printed as one table:
#   1. mail statistics over a generated journal of LINES lines (journalctl stands in as a
#      `cat` of the file), against `grep -c` on the same text;
#   2. export and restore of MAILBOXES mailboxes (100 domains, MAILBOXES/10 aliases), against
#      pg_dump / pg_restore (custom format, data only) of the same three tables;
# each with elapsed seconds and peak resident memory. Uses TWQL_TEST_PG_URL's server when
# set, else a throwaway cluster. A benchmark run by hand, not a test.
#
# Settings (environment): LINES=1000000 MAILBOXES=100000 BUILD_DIR=<repo>/build
set -euo pipefail

REPO=$(cd "$(dirname "$0")/../.." && pwd)
. "$REPO/scripts/lib/pg-cluster.sh"
LINES=${LINES:-1000000}
MAILBOXES=${MAILBOXES:-100000}
BUILD_DIR=${BUILD_DIR:-$REPO/build}

cmake --build "$BUILD_DIR" --target operations_bench >"$BUILD_DIR/operations-bench-build.log" 2>&1 ||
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

echo "== backup of $MAILBOXES mailboxes"
if [ -z "${TWQL_TEST_PG_URL:-}" ]; then
  CLUSTER="$WORK/pg"; mkdir -p "$CLUSTER"; chmod 755 "$CLUSTER"
  twql_pg_start "$CLUSTER" >/dev/null
fi
DB="twql_ops_bench_$$"
psql -q "$TWQL_TEST_PG_URL" -c "CREATE DATABASE $DB" >/dev/null
URL="${TWQL_TEST_PG_URL%/*}/$DB"
trap 'psql -q "$TWQL_TEST_PG_URL" -c "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1; cleanup' EXIT
"$BENCH" seed "$URL" "$MAILBOXES"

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
