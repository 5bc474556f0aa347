# A PostgreSQL cluster of the suite's own on a free loopback port (never 5432, so the
# written files must carry the port), holding the product's schema.

# shellcheck source=../../../scripts/lib/pg-cluster.sh
. "$TWQL_TOP/scripts/lib/pg-cluster.sh"

# The schema's statements as SQL text, taken from the source that the server runs them from.
e2e_schema_sql() {
  local src
  src=$(find "$TWQL_TOP/src" -name schema_statements.cpp | head -n 1)
  [ -n "$src" ] || e2e_fail "schema_statements.cpp not found"
  awk '
    raw { if (index($0, ")SQL\"")) { sub(/\)SQL".*/, ""); print; print ";"; raw = 0 } else print; next }
    /R"SQL\(/ { line = $0; sub(/.*R"SQL\(/, "", line); if (index(line, ")SQL\"")) { sub(/\)SQL".*/, "", line); print line; print ";" } else { print line; raw = 1 }; next }
    /^[ \t]*"[^"]*",?[ \t]*$/ { line = $0; sub(/^[ \t]*"/, "", line); sub(/",?[ \t]*$/, "", line); print line ";" }
  ' "$src"
}

e2e_start_database() {
  twql_pg_start "$E2E_WORK/pg"
  local admin_url=$TWQL_TEST_PG_URL
  psql "$admin_url" -v ON_ERROR_STOP=1 -q -c 'CREATE DATABASE twql_e2e'
  e2e_export E2E_DATABASE_URL "${admin_url%/postgres}/twql_e2e"
  e2e_schema_sql >"$E2E_WORK/schema.sql"
  psql "$E2E_DATABASE_URL" -v ON_ERROR_STOP=1 -q -f "$E2E_WORK/schema.sql"
  psql "$E2E_DATABASE_URL" -At -c "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public' AND table_type = 'BASE TABLE'" | grep -qx 10 \
    || e2e_fail "the schema does not have its ten tables"
}

e2e_stop_database() {
  twql_pg_stop "$E2E_WORK/pg"
}
