# The mail side: records made through the API, the reconcile, and what the services make
# of the files it wrote.

e2e_start_postfix() {
  # The reconcile ends with `postfix reload`, which needs a running Postfix.
  postfix status >/dev/null 2>&1 || postfix start
  e2e_wait_for 10 postfix status
}

e2e_create_records() {
  local domain_id
  domain_id=$(e2e_api POST /api/v1/domains "{\"name\":\"$E2E_DOMAIN\"}" | jq -er '.id')
  e2e_api POST /api/v1/mailboxes "$(jq -nc --argjson id "$domain_id" --arg user "$E2E_USER" --arg pass "$E2E_PASSWORD" \
    '{domain_id: $id, username: $user, password: $pass}')" >/dev/null
  [ -d "$E2E_MAIL_BASE/$E2E_DOMAIN/$E2E_USER" ] || e2e_fail "no Maildir for the mailbox"
  e2e_api POST /api/v1/dkim/generate "{\"domain\":\"$E2E_DOMAIN\",\"selector\":\"e2e\"}" >"$E2E_WORK/dkim.json" \
    || { cat "$E2E_WORK/last.body"; return 1; }
  [ -f "/etc/opendkim/keys/$E2E_DOMAIN/e2e.private" ] || e2e_fail "no DKIM private key"
}

e2e_reconcile() {
  local answer lines
  answer=$(e2e_api POST /api/v1/system/reconcile) || { cat "$E2E_WORK/last.body"; return 1; }
  echo "$answer" | jq -r '.log[]'
  [ "$(echo "$answer" | jq -r '.message')" = "mail config applied" ] || e2e_fail "unexpected answer"
  lines=$(echo "$answer" | jq '.log | length')
  [ "$lines" = 46 ] || e2e_fail "$lines log lines, not 46"
}

e2e_postfix_check() {
  postfix check
}

e2e_doveconf() {
  doveconf -n >/dev/null
}

# The lookup files reach the suite's database on its own port.
e2e_postfix_lookups() {
  local got
  got=$(postmap -q "$E2E_DOMAIN" pgsql:/etc/postfix/sql/virtual_domains.cf)
  [ "$got" = "$E2E_DOMAIN" ] || e2e_fail "virtual_domains lookup gave '$got'"
  got=$(postmap -q "$E2E_USER@$E2E_DOMAIN" pgsql:/etc/postfix/sql/virtual_mailboxes.cf)
  [ "$got" = "$E2E_DOMAIN/$E2E_USER/Maildir/" ] || e2e_fail "virtual_mailboxes lookup gave '$got'"
}

e2e_postfix_restart() {
  postfix stop || true
  e2e_wait_for 10 bash -c '! postfix status' || e2e_fail "Postfix did not stop"
  postfix start
  e2e_wait_for 10 postfix status
  postconf -h virtual_mailbox_domains | grep -qx 'pgsql:/etc/postfix/sql/virtual_domains.cf'
}

e2e_dovecot_running() {
  "$E2E_TOP/bin/systemctl" restart dovecot
  "$E2E_TOP/bin/systemctl" is-active dovecot
  doveadm service status >/dev/null 2>&1 || doveadm who >/dev/null
}

e2e_doveadm_auth() {
  doveadm auth test "$E2E_USER@$E2E_DOMAIN" "$E2E_PASSWORD"
  # And a wrong password is refused.
  ! doveadm auth test "$E2E_USER@$E2E_DOMAIN" "not-$E2E_PASSWORD"
}

e2e_opendkim_config() {
  opendkim -n -x /etc/opendkim.conf
}

e2e_stop_services() {
  local unit
  for unit in postgrey opendmarc opendkim dovecot; do "$E2E_TOP/bin/systemctl" stop "$unit" || true; done
  postfix stop 2>/dev/null || true
}
