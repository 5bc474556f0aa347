# The machine side of the suite: the mail packages, the vmail account, a first main.cf,
# the environment file, and putting things back at the end.

E2E_MAIL_PACKAGES=(postfix postfix-pgsql dovecot-core dovecot-imapd dovecot-pop3d dovecot-lmtpd dovecot-pgsql
  opendkim opendkim-tools opendmarc dbconfig-no-thanks postgrey postgresql curl jq)
E2E_ENV_FILE=/etc/tarnwell-quayline/.env

e2e_install_packages() {
  local missing=() pkg
  for pkg in "${E2E_MAIL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "all installed"
    return 0
  fi
  echo "installing: ${missing[*]}"
  # Without the answer Postfix's installer asks (and writes no main.cf with it).
  echo 'postfix postfix/main_mailer_type select No configuration' | debconf-set-selections
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --no-upgrade "${missing[@]}"
}

# The vmail account (uid and gid 5000) that owns the mail storage, as the installer makes it.
e2e_vmail_account() {
  getent group vmail >/dev/null || groupadd -g 5000 vmail
  getent passwd vmail >/dev/null || useradd -u 5000 -g vmail -d "$E2E_MAIL_BASE" -M -s /usr/sbin/nologin vmail
  [ "$(id -u vmail)" = 5000 ] || e2e_fail "vmail exists with uid $(id -u vmail), not 5000"
  mkdir -p "$E2E_MAIL_BASE"
  chown vmail:vmail "$E2E_MAIL_BASE"
}

# A first main.cf (a new install has none) that keeps Postfix on the loopback interface and
# logs to a file (there is no syslog here), and a master.cf without chroot so Postfix runs
# without the files a chroot needs.
e2e_first_postfix_config() {
  [ -f /etc/postfix/master.cf ] || cp /usr/share/postfix/master.cf.dist /etc/postfix/master.cf
  cat >/etc/postfix/main.cf <<CF
compatibility_level = 3.6
myhostname = mail.$E2E_DOMAIN
mydestination = localhost
inet_interfaces = loopback-only
inet_protocols = ipv4
maillog_file = /var/log/twql-e2e-postfix.log
alias_maps =
alias_database =
CF
  postconf -F '*/*/chroot = n'
  # The transport of a sender-dependent address, should a test domain carry one.
  touch /etc/postfix/sender_transport
  postmap /etc/postfix/sender_transport
  # Keep Dovecot's listeners on the loopback interface too, and its log in a file.
  mkdir -p /etc/dovecot/conf.d
  echo 'listen = 127.0.0.1' >/etc/dovecot/conf.d/99-tarnwell-quayline-listen.conf
  echo "log_path = $E2E_WORK/dovecot.log" >/etc/dovecot/conf.d/99-twql-e2e-log.conf
}

# The default TLS pair the setup wizard makes, so the reconcile writes the TLS forms.
e2e_tls_pair() {
  local dir=/etc/tarnwell-quayline/tls
  if [ -f "$dir/cert.pem" ] && [ -f "$dir/key.pem" ]; then
    echo "keeping the pair in $dir"
    return 0
  fi
  mkdir -p "$dir" && chmod 700 "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=mail.$E2E_DOMAIN/O=Tarnwell Quayline" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>&1
  chmod 600 "$dir/key.pem" && chmod 640 "$dir/cert.pem"
  e2e_export E2E_MADE_TLS 1
}

e2e_remove_made_files() {
  rm -f /etc/dovecot/conf.d/99-twql-e2e-log.conf
  if [ "${E2E_MADE_TLS:-}" = 1 ]; then rm -rf /etc/tarnwell-quayline/tls; fi
}

# The reconcile reads /etc/tarnwell-quayline/.env afresh; the suite's own file replaces any
# that is there (kept aside and put back at the end).
e2e_write_env_file() {
  mkdir -p /etc/tarnwell-quayline
  if [ -e "$E2E_ENV_FILE" ] && [ ! -e "$E2E_WORK/env.saved" ]; then
    cp -p "$E2E_ENV_FILE" "$E2E_WORK/env.saved"
  fi
  umask 077
  cat >"$E2E_ENV_FILE" <<ENV
DATABASE_URL=$E2E_DATABASE_URL
API_KEY=$E2E_API_KEY
JWT_SECRET=$E2E_JWT_SECRET
LISTEN_ADDR=127.0.0.1:$E2E_HTTP_PORT
MAIL_BASE_DIR=$E2E_MAIL_BASE
ENV
}

e2e_restore_env_file() {
  if [ -e "$E2E_WORK/env.saved" ]; then
    cp -p "$E2E_WORK/env.saved" "$E2E_ENV_FILE"
  else
    rm -f "$E2E_ENV_FILE"
  fi
}
