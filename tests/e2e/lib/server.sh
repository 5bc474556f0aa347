# The product as a package: built with CPack, installed with apt-get, run by the systemctl
# stand-in (first on PATH) from the installed unit, and removed again; and small clients for
# its public routes and its API.

. "$TWQL_TOP/scripts/lib/deps.sh"

E2E_SERVER_LOG=/var/log/tarnwell-quayline/server.log
E2E_SERVER_OUT=$E2E_RUN_DIR/tarnwell-quayline.out
E2E_SERVER_ERR=$E2E_RUN_DIR/tarnwell-quayline.err
E2E_PACKAGE=tarnwell-quayline

e2e_package_installed() {
  dpkg-query -W -f='${Status}' "$E2E_PACKAGE" 2>/dev/null | grep -q 'install ok installed'
}

# Removes what an earlier run left installed, so that apt-get installs this build.
e2e_remove_package() {
  ! e2e_package_installed || dpkg -r "$E2E_PACKAGE"
}

e2e_build_package() {
  twql_install_packages "${TWQL_PACKAGE_PACKAGES[@]}"
  TWQL_JOBS=${TWQL_E2E_JOBS:-2} twql_package "$TWQL_TOP/build"
}

# apt-get installs the package with its library dependencies. Its postinst makes a fresh
# .env where there is none and leaves an existing one alone (also when configured again);
# systemd is not running here, so it enables the unit without starting it.
e2e_install_package() {
  local suite_env=$E2E_WORK/env.suite sum
  mv "$E2E_ENV_FILE" "$suite_env"
  (cd "$TWQL_TOP/build" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ./tarnwell-quayline_*.deb)
  e2e_package_installed || e2e_fail "the package is not installed"
  [ -x /usr/sbin/tarnwell-quayline ] || e2e_fail "no /usr/sbin/tarnwell-quayline"
  [ -f /lib/systemd/system/tarnwell-quayline.service ] || e2e_fail "no unit file"
  [ -f /etc/logrotate.d/tarnwell-quayline ] || e2e_fail "no logrotate file"
  dpkg-query -W -f='${Depends}\n' "$E2E_PACKAGE" | grep -q 'libpq5' || e2e_fail "the package does not depend on libpq5"
  [ -L /etc/systemd/system/multi-user.target.wants/tarnwell-quayline.service ] || e2e_fail "the unit is not enabled"
  [ "$(stat -c %a "$E2E_ENV_FILE")" = 600 ] || e2e_fail "the new .env is not mode 0600"
  local key
  for key in DATABASE_URL API_KEY JWT_SECRET; do
    grep -qE "^$key=.{32,}" "$E2E_ENV_FILE" || e2e_fail "the new .env has no fresh $key"
  done
  # The suite's own file (its port and keys) goes back; configuring again keeps it.
  cp -p "$suite_env" "$E2E_ENV_FILE"
  sum=$(sha256sum <"$E2E_ENV_FILE")
  DEBIAN_FRONTEND=noninteractive dpkg-reconfigure "$E2E_PACKAGE"
  [ "$(sha256sum <"$E2E_ENV_FILE")" = "$sum" ] || e2e_fail "configuring the package again rewrote .env"
}

e2e_start_server() {
  e2e_systemctl start tarnwell-quayline
  e2e_wait_for 30 curl -sS -o /dev/null "$E2E_URL/health" \
    || { cat "$E2E_SERVER_ERR"; e2e_fail "the server did not come up"; }
}

e2e_server_running() { e2e_systemctl is-active tarnwell-quayline >/dev/null; }

e2e_stop_server() { e2e_systemctl stop tarnwell-quayline; }

# dpkg -r stops and removes the product and keeps its configuration directory as it was;
# dpkg -P then deletes that directory.
e2e_step_remove_package() {
  local sum
  e2e_stop_server
  sum=$(sha256sum <"$E2E_ENV_FILE")
  dpkg -r "$E2E_PACKAGE"
  ! e2e_package_installed || e2e_fail "the package is still installed"
  [ ! -e /usr/sbin/tarnwell-quayline ] || e2e_fail "the binary outlived the package"
  [ -f "$E2E_ENV_FILE" ] || e2e_fail "dpkg -r removed .env"
  [ "$(sha256sum <"$E2E_ENV_FILE")" = "$sum" ] || e2e_fail "dpkg -r changed .env"
  # Purge deletes the directory; what this run made there is put back for the teardown.
  cp -a /etc/tarnwell-quayline "$E2E_WORK/conf.kept"
  dpkg -P "$E2E_PACKAGE"
  local gone=1
  [ ! -e /etc/tarnwell-quayline ] || gone=0
  cp -a "$E2E_WORK/conf.kept" /etc/tarnwell-quayline
  [ "$gone" = 1 ] || e2e_fail "dpkg -P left /etc/tarnwell-quayline"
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
