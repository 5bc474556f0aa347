# The server binary, run with the real paths (TWQL_ROOT unset) and the systemctl stand-in
# first on PATH, and small clients for its public routes and its API.

E2E_SERVER_LOG=/var/log/tarnwell-quayline/server.log

e2e_build_server() {
  cmake -S "$TWQL_TOP" -B "$TWQL_TOP/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$TWQL_TOP/build" -j"${TWQL_E2E_JOBS:-2}" --target tarnwell-quayline
  [ -x "$TWQL_TOP/build/tarnwell-quayline" ] || e2e_fail "no server binary"
}

e2e_start_server() {
  (
    cd /etc/tarnwell-quayline
    unset TWQL_ROOT TWQL_POLICY_ADDR
    export PATH="$E2E_TOP/bin:$PATH" E2E_RUN_DIR
    exec "$TWQL_TOP/build/tarnwell-quayline" >>"$E2E_WORK/server.out" 2>>"$E2E_WORK/server.err" </dev/null
  ) &
  echo $! >"$E2E_WORK/server.pid"
  e2e_wait_for 30 curl -sS -o /dev/null "$E2E_URL/health" \
    || { cat "$E2E_WORK/server.err"; e2e_fail "the server did not come up"; }
}

e2e_server_running() {
  local pid
  [ -f "$E2E_WORK/server.pid" ] && read -r pid <"$E2E_WORK/server.pid" && kill -0 "$pid" 2>/dev/null
}

e2e_stop_server() {
  local pid
  [ -f "$E2E_WORK/server.pid" ] || return 0
  read -r pid <"$E2E_WORK/server.pid"
  kill "$pid" 2>/dev/null || true
  e2e_wait_for 10 bash -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null || true
  rm -f "$E2E_WORK/server.pid"
}

# e2e_http METHOD PATH [JSON] [CURL ARGS...]: prints the body; fails unless the status is
# 2xx. The status goes to $E2E_WORK/last.status, the body to $E2E_WORK/last.body.
e2e_http() {
  local method=$1 path=$2 body=${3:-} status
  shift $(($# < 3 ? $# : 3))
  local args=(-sS -o "$E2E_WORK/last.body" -w '%{http_code}' -X "$method" --max-time 300 "$@" "$E2E_URL$path")
  [ "$method" != GET ] && args+=(-H "Content-Type: application/json" --data "$body")
  status=$(curl "${args[@]}") || return 1
  echo "$status" >"$E2E_WORK/last.status"
  cat "$E2E_WORK/last.body"
  echo
  [[ $status == 2?? ]] || { echo "$method $path answered $status" >&2; return 1; }
}

# e2e_api METHOD PATH [JSON]: an API call with the administrator's sign-in token, as the
# dashboard makes it.
e2e_api() {
  e2e_http "$1" "$2" "${3:-}" -H "Authorization: Bearer $E2E_TOKEN"
}
