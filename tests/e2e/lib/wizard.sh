# Steps 1 and 2: the product's first start on a host without its database, and the setup
# wizard driven over HTTP as the setup page drives it.

# The server answers, knows it has no database, and says the host needs setting up.
e2e_first_start() {
  e2e_start_server
  local status
  status=$(e2e_http GET /setup/status)
  [ "$(jq -r '.database_ready' <<<"$status")" = false ] || e2e_fail "the database is ready before the wizard ran"
  [ "$(jq -r '.is_setup' <<<"$status")" = false ] || e2e_fail "the host counts as set up before the wizard ran"
  grep -q 'Database not available' "$E2E_SERVER_LOG" || e2e_fail "no 'Database not available' line in $E2E_SERVER_LOG"
}

# The events of the installer's log stream as text: one event's data fields joined by line breaks.
e2e_sse_text() {
  awk '/^data: / { line = substr($0, 7); text = (n++ ? text "\n" : "") line; next }
       /^$/ { if (n) print text; n = 0; text = "" }' "$1"
}

# The one-time setup code the server wrote at its start, as the setup page asks for it.
E2E_SETUP_CODE_FILE=/etc/tarnwell-quayline/setup-code
e2e_setup_code() {
  [ -s "$E2E_SETUP_CODE_FILE" ] || e2e_fail "no setup code in $E2E_SETUP_CODE_FILE"
  [ "$(stat -c %a "$E2E_SETUP_CODE_FILE")" = 600 ] || e2e_fail "$E2E_SETUP_CODE_FILE is not mode 0600"
  local code
  code=$(<"$E2E_SETUP_CODE_FILE")
  grep -qF "setup code: $code" "$E2E_SERVER_OUT" || e2e_fail "the server did not print its setup code"
  printf '%s' "$code"
}

e2e_wizard() {
  local config poller code stream=$E2E_WORK/setup-stream.txt
  code=$(e2e_setup_code)
  e2e_http GET /setup/status >/dev/null
  config=$(e2e_http GET /setup/config)
  local dir
  dir=$(jq -r '.mail_base_dir // empty' <<<"$config")
  [ "$dir" = "$E2E_MAIL_BASE" ] || e2e_fail "setup config offers '$dir' as the mail storage directory"
  # Without the code the run is refused.
  ! e2e_http POST /setup/run "$(jq -nc --arg d "$dir" '{mail_base_dir: $d}')" >/dev/null 2>&1 \
    && [ "$(cat "$E2E_WORK/last.status")" = 401 ] || e2e_fail "a run without the setup code was not refused"
  e2e_http POST /setup/run "$(jq -nc --arg d "$dir" '{mail_base_dir: $d}')" -H "X-Setup-Code: $code" \
    | jq -e '.message == "Installer started"' >/dev/null
  # While the installer runs the page asks for the status every three seconds.
  ( while sleep 3; do curl -sS --max-time 5 "$E2E_URL/setup/status" >>"$E2E_WORK/setup-status.txt" 2>&1; echo >>"$E2E_WORK/setup-status.txt"; done ) &
  poller=$!
  curl -sS -N --max-time 540 "$E2E_URL/setup/logs" >"$stream"
  kill "$poller" 2>/dev/null; wait "$poller" 2>/dev/null || true
  e2e_sse_text "$stream" >"$E2E_WORK/setup-log.txt"
  cat "$E2E_WORK/setup-log.txt"
  [ "$(tail -n 1 "$E2E_WORK/setup-log.txt")" = __DONE__ ] || e2e_fail "the log stream ended without __DONE__"
  grep -qx 'Database schema ready.' "$E2E_WORK/setup-log.txt" || e2e_fail "the installer run made no schema"
  grep -qx '✓ Postfix + Dovecot wired to database.' "$E2E_WORK/setup-log.txt" || e2e_fail "the installer run did not wire the mail services"
  e2e_http GET /setup/status | jq -e '.is_setup and .database_ready' >/dev/null || e2e_fail "the host is not set up after the run"
}

e2e_create_admin_and_sign_in() {
  local body token
  body=$(jq -nc --arg u "$E2E_ADMIN" --arg p "$E2E_ADMIN_PASSWORD" '{username: $u, password: $p}')
  e2e_http POST /setup/create-admin "$body" -H "X-Setup-Code: $(e2e_setup_code)" | jq -e '.message == "admin created"' >/dev/null
  [ ! -e "$E2E_SETUP_CODE_FILE" ] || e2e_fail "the setup code outlived the creation of the administrator"
  token=$(e2e_http POST /auth/login "$body" | jq -er '.token')
  e2e_http GET /setup/api-key "" -H "Authorization: Bearer $token" | jq -e --arg k "$E2E_API_KEY" '.api_key == $k' >/dev/null \
    || e2e_fail "the setup page is not given the configured API key"
  # The sign-in page then signs in afresh; its token is what the dashboard sends.
  token=$(e2e_http POST /auth/login "$body" | jq -er '.token')
  e2e_http GET /auth/verify "" -H "Authorization: Bearer $token" >/dev/null
  e2e_export E2E_TOKEN "$token"
}

e2e_step2_wizard() {
  e2e_wizard
  e2e_create_admin_and_sign_in
}
