# The server binary, run with the real paths (TWQL_ROOT unset) and the systemctl stand-in
# first on PATH, and a small client for its API.

e2e_build_server() {
  cmake -S "$TWQL_TOP" -B "$TWQL_TOP/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$TWQL_TOP/build" -j"$(nproc)" --target tarnwell-quayline
  [ -x "$TWQL_TOP/build/tarnwell-quayline" ] || e2e_fail "no server binary"
}

e2e_start_server() {
  e2e_write_env_file
  (
    cd /etc/tarnwell-quayline
    unset TWQL_ROOT
    export PATH="$E2E_TOP/bin:$PATH" E2E_RUN_DIR
    export TWQL_POLICY_ADDR=127.0.0.1:$E2E_POLICY_PORT
    exec "$TWQL_TOP/build/tarnwell-quayline" >"$E2E_WORK/server.out" 2>"$E2E_WORK/server.err" </dev/null
  ) &
  echo $! >"$E2E_WORK/server.pid"
  e2e_wait_for 30 curl -sS -o /dev/null "http://127.0.0.1:$E2E_HTTP_PORT/health" \
    || { cat "$E2E_WORK/server.err"; e2e_fail "the server did not come up"; }
}

e2e_stop_server() {
  local pid
  [ -f "$E2E_WORK/server.pid" ] || return 0
  read -r pid <"$E2E_WORK/server.pid"
  kill "$pid" 2>/dev/null || true
  e2e_wait_for 10 bash -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null || true
  rm -f "$E2E_WORK/server.pid"
}

# e2e_api METHOD PATH [JSON]: prints the body; fails unless the status is 2xx. The status
# goes to $E2E_WORK/last.status.
e2e_api() {
  local method=$1 path=$2 body=${3:-} status
  local args=(-sS -o "$E2E_WORK/last.body" -w '%{http_code}' -X "$method" -H "X-API-Key: $E2E_API_KEY"
    --max-time 300 "http://127.0.0.1:$E2E_HTTP_PORT$path")
  [ "$method" != GET ] && args+=(-H "Content-Type: application/json" --data "$body")
  status=$(curl "${args[@]}") || return 1
  echo "$status" >"$E2E_WORK/last.status"
  cat "$E2E_WORK/last.body"
  echo
  [[ $status == 2?? ]] || { echo "$method $path answered $status" >&2; return 1; }
}
