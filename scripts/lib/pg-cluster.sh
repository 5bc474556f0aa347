# A throwaway PostgreSQL cluster on a loopback port, for the test suites. Sourced.
# twql_pg_start DIR sets TWQL_TEST_PG_URL; twql_pg_stop DIR stops it.

twql_pg_bindir() {
  local d
  for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && echo "$d"; done | sort -V | tail -n 1
}

twql_as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

twql_pg_start() {
  local dir=$1 bin port
  bin=$(twql_pg_bindir)
  [ -n "$bin" ] || { echo "PostgreSQL server binaries not found" >&2; return 1; }
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  twql_as_postgres "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; return 1; }
  for port in $(seq 55432 55532); do
    if twql_as_postgres "$bin/pg_ctl" -D "$dir/data" -w -t 30 -l "$dir/server.log" \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
        start >/dev/null 2>&1; then
      export TWQL_TEST_PG_URL="postgresql://postgres@127.0.0.1:$port/postgres"
      export TWQL_TEST_PG_BINDIR=$bin
      return 0
    fi
  done
  cat "$dir/server.log" >&2
  return 1
}

twql_pg_stop() {
  local dir=$1 bin
  bin=$(twql_pg_bindir)
  [ -d "$dir/data" ] && twql_as_postgres "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
}
