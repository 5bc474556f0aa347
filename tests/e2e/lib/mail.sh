# Step 3: the domain, the mailbox with its daily limit, the alias and the DKIM key made
# through the API, then one reconcile, and what the services make of the files it wrote.

e2e_create_records() {
  local domain_id mailbox_id
  domain_id=$(e2e_api POST /api/v1/domains "{\"name\":\"$E2E_DOMAIN\"}" | jq -er '.id')
  mailbox_id=$(e2e_api POST /api/v1/mailboxes "$(jq -nc --argjson id "$domain_id" --arg user "$E2E_USER" --arg pass "$E2E_PASSWORD" \
    '{domain_id: $id, username: $user, password: $pass}')" | jq -er '.id')
  e2e_export E2E_MAILBOX_ID "$mailbox_id"
  [ -d "$E2E_MAIL_BASE/$E2E_DOMAIN/$E2E_USER" ] || e2e_fail "no Maildir for the mailbox"
  e2e_api PUT "/api/v1/mailboxes/$mailbox_id/overrides" '{"max_send_per_day":3}' >/dev/null
  e2e_api GET "/api/v1/mailboxes/$mailbox_id/effective" | jq -e '.max_send_per_day == 3' >/dev/null \
    || e2e_fail "the effective daily limit is not 3"
  e2e_api POST /api/v1/aliases "$(jq -nc --arg s "$E2E_ALIAS@$E2E_DOMAIN" --arg d "$E2E_USER@$E2E_DOMAIN" \
    '{source: $s, destination: $d}')" >/dev/null
  e2e_api POST /api/v1/dkim/generate "{\"domain\":\"$E2E_DOMAIN\",\"selector\":\"$E2E_SELECTOR\"}" >/dev/null
  [ -f "/etc/opendkim/keys/$E2E_DOMAIN/$E2E_SELECTOR.private" ] || e2e_fail "no DKIM private key"
}

e2e_reconcile() {
  local answer
  answer=$(e2e_api POST /api/v1/system/reconcile) || return 1
  jq -r '.log[]' <<<"$answer"
  [ "$(jq -r '.message' <<<"$answer")" = "mail config applied" ] || e2e_fail "unexpected answer"
}

# Postfix and Dovecot accept what was written, their lookups reach the database, and the
# services the reconcile manages are running.
e2e_services_take_config() {
  postfix check
  doveconf -n >/dev/null
  opendkim -n -x /etc/opendkim.conf
  local got
  got=$(postmap -q "$E2E_DOMAIN" pgsql:/etc/postfix/sql/virtual_domains.cf)
  [ "$got" = "$E2E_DOMAIN" ] || e2e_fail "virtual_domains lookup gave '$got'"
  got=$(postmap -q "$E2E_USER@$E2E_DOMAIN" pgsql:/etc/postfix/sql/virtual_mailboxes.cf)
  [ "$got" = "$E2E_DOMAIN/$E2E_USER/Maildir/" ] || e2e_fail "virtual_mailboxes lookup gave '$got'"
  got=$(postmap -q "$E2E_ALIAS@$E2E_DOMAIN" pgsql:/etc/postfix/sql/virtual_aliases.cf)
  [ "$got" = "$E2E_USER@$E2E_DOMAIN" ] || e2e_fail "virtual_aliases lookup gave '$got'"
  local unit
  for unit in postfix dovecot opendkim; do e2e_systemctl is-active "$unit"; done
  doveadm auth test "$E2E_USER@$E2E_DOMAIN" "$E2E_PASSWORD"
}

# A dry run right after a reconcile: the real postconf, postfix check and doveconf run on
# the scratch copy, find nothing to change, and the host's files keep bytes, mode and owner.
e2e_managed_files_digest() {
  (cd /etc && { find postfix dovecot opendkim opendkim.conf opendmarc opendmarc.conf postgrey default/postgrey \
    -type f -exec stat -c '%n %a %U:%G' {} + -exec sha256sum {} + 2>/dev/null || true; } | sort)
}

e2e_dry_run_changes_nothing() {
  local answer before after
  before=$(e2e_managed_files_digest)
  answer=$(e2e_api POST '/api/v1/system/reconcile?dry_run=1') || return 1
  after=$(e2e_managed_files_digest)
  [ -n "$before" ] && [ "$before" = "$after" ] || e2e_fail "the dry run changed a managed file's bytes, mode or owner"
  # The reloads are listed all the same: a real run reloads whether or not a file changed.
  jq -e '.dry_run == true and .changed == false and .postconf == [] and .master_cf == {added: [], removed: []}' \
    <<<"$answer" >/dev/null || e2e_fail "the dry run after a reconcile found changes: $answer"
  jq -e '(.checks | length) == 2 and all(.checks[]; .ok and .command != "")' <<<"$answer" >/dev/null \
    || e2e_fail "postfix check or doveconf did not pass on the scratch copy: $answer"
}

e2e_step3_records() {
  e2e_create_records
  e2e_reconcile
  e2e_services_take_config
  e2e_dry_run_changes_nothing
}
