# The machine side of the suite: the packages the suite itself needs, a host without the
# product's database, the two adaptations this machine needs (no syslog, no network), the
# environment file, and putting things back at the end.

# What the suite itself uses; the mail stack proper is the setup wizard's to install.
# OpenDKIM and OpenDMARC are the optional components that the reconcile picks up when present.
E2E_OWN_PACKAGES=(swaks libnet-ssleay-perl python3 python3-dkim curl jq
  opendkim opendkim-tools opendmarc dbconfig-no-thanks)
E2E_ENV_FILE=/etc/tarnwell-quayline/.env
E2E_POSTFIX_LOG=/var/log/twql-e2e-postfix.log
E2E_DOVECOT_CONF=/etc/dovecot/conf.d/99-twql-e2e.conf
E2E_UNITS=(postgrey opendmarc opendkim dovecot postfix postgresql)

e2e_systemctl() { "$E2E_TOP/bin/systemctl" "$@"; }

e2e_install_own_packages() {
  local missing=() pkg
  for pkg in "${E2E_OWN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "all installed"
    return 0
  fi
  echo "installing: ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --no-upgrade "${missing[@]}"
}

# A host as the product first meets it: no service running, no database or role of the
# product's in PostgreSQL (when an earlier run left them), no package of the product
# installed, no mail or keys of the test domain, and the suite's own environment file (any
# other is kept aside and put back).
e2e_fresh_host() {
  local unit
  e2e_systemctl stop tarnwell-quayline 2>/dev/null || true
  e2e_remove_package
  for unit in "${E2E_UNITS[@]}"; do e2e_systemctl stop "$unit" 2>/dev/null || true; done
  if command -v pg_lsclusters >/dev/null && [ -n "$(pg_lsclusters -h 2>/dev/null)" ]; then
    e2e_systemctl start postgresql
    runuser -u postgres -- psql -q -v ON_ERROR_STOP=1 -c 'DROP DATABASE IF EXISTS quayline'
    # The installer's grants in the maintenance database depend on the role too.
    if [ "$(runuser -u postgres -- psql -Atc "SELECT 1 FROM pg_roles WHERE rolname = 'quayline'")" = 1 ]; then
      runuser -u postgres -- psql -q -v ON_ERROR_STOP=1 -c 'DROP OWNED BY quayline' -c 'DROP ROLE quayline'
    fi
    e2e_systemctl stop postgresql
  fi
  if command -v postsuper >/dev/null && [ -d /var/spool/postfix ]; then postsuper -d ALL 2>/dev/null || true; fi
  rm -rf "${E2E_MAIL_BASE:?}/$E2E_DOMAIN" "${E2E_MAIL_BASE:?}/$E2E_CAPS_DOMAIN" "/etc/opendkim/keys/$E2E_DOMAIN"
  : >"$E2E_POSTFIX_LOG"
  e2e_write_env_file
}

# This machine has no syslog and no network: Postfix logs to a file and hands outbound mail
# to its discard transport; Dovecot logs to a file; both stay on the loopback interface.
# mynetworks stays Debian's default, which holds the loopback address the suite's clients
# (like a webmail on the host) connect from: the limits must hold for them all the same.
# An override that an older run of the suite left in main.cf is removed.
e2e_adapt_mail_services() {
  postconf -X mynetworks
  postconf -e "maillog_file = $E2E_POSTFIX_LOG" "inet_interfaces = loopback-only" "inet_protocols = ipv4" \
    "default_transport = discard" "relay_transport = discard"
  postconf mynetworks
  postconf -h mynetworks | grep -qE '(^| )127\.0\.0\.(0/8|1(/32)?)( |$)' \
    || e2e_fail "mynetworks does not hold the loopback address"
  printf 'listen = 127.0.0.1\nlog_path = %s\n' "$E2E_WORK/dovecot.log" >"$E2E_DOVECOT_CONF"
  e2e_systemctl restart postfix
  e2e_systemctl restart dovecot
  e2e_systemctl is-active postfix
  e2e_systemctl is-active dovecot
}

# The environment file the administrator writes before the first start: the database the
# wizard is to create (its role's password comes from here), the keys, the listener.
e2e_write_env_file() {
  mkdir -p /etc/tarnwell-quayline
  if [ -e "$E2E_ENV_FILE" ] && [ ! -e "$E2E_WORK/env.saved" ]; then
    cp -p "$E2E_ENV_FILE" "$E2E_WORK/env.saved"
  fi
  (
    umask 077
    cat >"$E2E_ENV_FILE" <<ENV
DATABASE_URL=postgres://quayline:$E2E_DB_PASSWORD@127.0.0.1:5432/quayline
API_KEY=$E2E_API_KEY
JWT_SECRET=$E2E_JWT_SECRET
LISTEN_ADDR=127.0.0.1:$E2E_HTTP_PORT
ENV
  )
}

e2e_restore_env_file() {
  if [ -e "$E2E_WORK/env.saved" ]; then
    cp -p "$E2E_WORK/env.saved" "$E2E_ENV_FILE"
  else
    rm -f "$E2E_ENV_FILE"
  fi
}

e2e_stop_services() {
  local unit
  for unit in "${E2E_UNITS[@]}"; do e2e_systemctl stop "$unit" || true; done
}

# Nothing of the suite's is left running.
e2e_services_stopped() {
  local unit running=()
  for unit in "${E2E_UNITS[@]}"; do
    e2e_systemctl is-active "$unit" >/dev/null 2>&1 && running+=("$unit")
  done
  e2e_server_running && running+=(tarnwell-quayline)
  [ ${#running[@]} -eq 0 ] || e2e_fail "still running: ${running[*]}"
}

e2e_teardown() {
  e2e_stop_server
  e2e_remove_package >/dev/null
  e2e_stop_services
  e2e_restore_env_file
  rm -f "$E2E_DOVECOT_CONF"
  e2e_services_stopped
}
