# Step 5b: a domain and mailbox typed with capitals, as a new administrator types them.
# Postfix and Dovecot fold the names they look up; the product stores them as typed and
# finds them in any case: the lookups, mail on port 25 into the Maildir as created, IMAP
# sign-in, and the policy server, whose recipient limit refuses the recipient past it.

e2e_caps_maildir() { echo "$E2E_MAIL_BASE/$E2E_CAPS_DOMAIN/$E2E_CAPS_USER"; }

# e2e_answered STATUS METHOD PATH [JSON]: the API call is answered with STATUS.
e2e_answered() {
  local want=$1; shift
  e2e_api "$@" >/dev/null 2>&1 || true
  [ "$(cat "$E2E_WORK/last.status")" = "$want" ] || e2e_fail "$2 $3 answered $(cat "$E2E_WORK/last.status"), not $want"
}

e2e_create_capitals() {
  local domain_id mailbox_id
  domain_id=$(e2e_api POST /api/v1/domains "{\"name\":\"$E2E_CAPS_DOMAIN\"}" | jq -er '.id')
  jq -e --arg n "$E2E_CAPS_DOMAIN" '.name == $n' "$E2E_WORK/last.body" >/dev/null || e2e_fail "the domain is not stored as typed"
  mailbox_id=$(e2e_api POST /api/v1/mailboxes "$(jq -nc --argjson id "$domain_id" --arg user "$E2E_CAPS_USER" \
    --arg pass "$E2E_CAPS_PASSWORD" '{domain_id: $id, username: $user, password: $pass}')" | jq -er '.id')
  [ -d "$(e2e_caps_maildir)" ] || e2e_fail "no Maildir $(e2e_caps_maildir)"
  # The same names in another case are the same domain and mailbox.
  e2e_answered 500 POST /api/v1/domains "{\"name\":\"${E2E_CAPS_DOMAIN,,}\"}"
  e2e_answered 500 POST /api/v1/mailboxes "$(jq -nc --argjson id "$domain_id" --arg user "${E2E_CAPS_USER,,}" \
    '{domain_id: $id, username: $user, password: "x"}')"
  e2e_api PUT "/api/v1/mailboxes/$mailbox_id/overrides" '{"max_recipients_per_message":2}' >/dev/null
}

e2e_capitals_lookups() {
  local got login
  got=$(postmap -q "${E2E_CAPS_DOMAIN,,}" pgsql:/etc/postfix/sql/virtual_domains.cf)
  [ "$got" = "$E2E_CAPS_DOMAIN" ] || e2e_fail "virtual_domains lookup gave '$got'"
  got=$(postmap -q "$E2E_CAPS_USER@$E2E_CAPS_DOMAIN" pgsql:/etc/postfix/sql/virtual_mailboxes.cf)
  [ "$got" = "$E2E_CAPS_DOMAIN/$E2E_CAPS_USER/Maildir/" ] || e2e_fail "virtual_mailboxes lookup gave '$got'"
  for login in "$E2E_CAPS_USER@$E2E_CAPS_DOMAIN" "${E2E_CAPS_USER,,}@${E2E_CAPS_DOMAIN,,}"; do
    doveadm auth test "$login" "$E2E_CAPS_PASSWORD" || e2e_fail "doveadm auth test $login failed"
  done
}

e2e_caps_arrived() { grep -rqF -- "Subject: $1" "$(e2e_caps_maildir)/new" "$(e2e_caps_maildir)/cur" 2>/dev/null; }

e2e_capitals_mail() {
  local subject="$E2E_RUN_ID inbound to capitals" login
  e2e_smtp_in "${E2E_CAPS_USER,,}@${E2E_CAPS_DOMAIN,,}" "$subject" || e2e_fail "port 25 refused mail to the mailbox"
  e2e_wait_for 30 e2e_caps_arrived "$subject" || e2e_fail "'$subject' did not arrive in $(e2e_caps_maildir)"
  for login in "$E2E_CAPS_USER@$E2E_CAPS_DOMAIN" "${E2E_CAPS_USER,,}@${E2E_CAPS_DOMAIN,,}"; do
    "$E2E_PYTHON" "$E2E_PY/imap_read.py" "$login" "$E2E_CAPS_PASSWORD" "$subject" \
      || e2e_fail "IMAP as $login did not show the message"
  done
}

# One message to three recipients from the mailbox limited to two: the third RCPT is
# refused with the limit's text, the first two are accepted and the message goes out.
e2e_capitals_recipient_limit() {
  local transcript=$E2E_WORK/submit-caps.txt status=0
  swaks --server 127.0.0.1 --port 587 --tls --auth PLAIN \
    --auth-user "${E2E_CAPS_USER,,}@${E2E_CAPS_DOMAIN,,}" --auth-password "$E2E_CAPS_PASSWORD" \
    --from "$E2E_CAPS_USER@$E2E_CAPS_DOMAIN" --to one@example.net,two@example.net,three@example.net --timeout 30 \
    --header "Subject: $E2E_RUN_ID three recipients" --body "One recipient too many." >"$transcript" 2>&1 || status=$?
  echo "--- three recipients: swaks status $status"
  cat "$transcript"
  grep -qE '^<[^ ]*\* .*<three@example\.net>.*Too many recipients \(limit 2 per message\)' "$transcript" \
    || e2e_fail "the third recipient was not refused by the recipient limit"
  if grep -qE '^<[^ ]*\* .*<(one|two)@example\.net>' "$transcript"; then e2e_fail "a recipient within the limit was refused"; fi
  grep -qE '^<[-~] +250 .*queued' "$transcript" || e2e_fail "the message was not accepted for the first two recipients"
}

e2e_step5b_capitals() {
  e2e_create_capitals
  e2e_capitals_lookups
  e2e_capitals_mail
  e2e_capitals_recipient_limit
}
