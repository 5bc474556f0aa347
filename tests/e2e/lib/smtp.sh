# Steps 4 to 7: mail submitted, limited, delivered, signed and read; the password changed;
# the mailbox and its domain suspended and resumed; sending switched off; PostgreSQL
# stopped and started under the running product.

E2E_PY=$E2E_TOP/py
# Debian's interpreter, which has the modules the suite installed (python3-dkim).
E2E_PYTHON=/usr/bin/python3

# e2e_submit N TO: message N of the mailbox over authenticated submission (587, STARTTLS).
# swaks's dialogue goes to $E2E_WORK/submit-N.txt and the step's log; its status is returned.
e2e_submit() {
  local n=$1 to=$2 status=0
  swaks --server 127.0.0.1 --port 587 --tls --auth PLAIN \
    --auth-user "$E2E_USER@$E2E_DOMAIN" --auth-password "$E2E_PASSWORD" \
    --from "$E2E_USER@$E2E_DOMAIN" --to "$to" --timeout 30 \
    --header "Subject: $E2E_RUN_ID submission $n" --body "Message $n of the end-to-end suite." \
    >"$E2E_WORK/submit-$n.txt" 2>&1 || status=$?
  echo "--- submission $n to $to: swaks status $status"
  cat "$E2E_WORK/submit-$n.txt"
  return $status
}

# e2e_refused N TEXT: message N was refused, and the refusal carries TEXT.
e2e_refused() {
  grep -qE "^<[^ ]*\\* .*$2" "$E2E_WORK/submit-$1.txt" || e2e_fail "message $1 was not refused with '$2'"
}

e2e_send_count() {
  e2e_api GET /api/v1/policyd/status | jq -r --argjson id "$E2E_MAILBOX_ID" '.rate_logs[] | select(.mailbox_id == $id) | .send_count'
}

e2e_step4_limits() {
  e2e_submit 1 "$E2E_USER@$E2E_DOMAIN" || e2e_fail "message 1 was not accepted"
  e2e_submit 2 bob@example.net || e2e_fail "message 2 was not accepted"
  e2e_submit 3 bob@example.net || e2e_fail "message 3 was not accepted"
  if e2e_submit 4 bob@example.net; then e2e_fail "message 4 was accepted past the daily limit"; fi
  e2e_refused 4 "Daily send limit of 3 messages reached"
  # The refused attempt is counted too.
  local count
  count=$(e2e_send_count)
  [ "$count" = 4 ] || e2e_fail "the send count is '$count', not 4"
}

# Where Dovecot keeps the mailbox (its mail_location); Postfix only checks that it exists.
e2e_maildir() { echo "$E2E_MAIL_BASE/$E2E_DOMAIN/$E2E_USER"; }

# e2e_delivered SUBJECT: the file in the mailbox's Maildir that holds the message.
e2e_delivered() {
  grep -rlF -- "Subject: $1" "$(e2e_maildir)/new" "$(e2e_maildir)/cur" 2>/dev/null | head -n 1
}

e2e_arrived() { [ -n "$(e2e_delivered "$1")" ]; }

e2e_smtp_in() {
  local to=$1 subject=$2
  echo "--- port 25 to $to"
  swaks --server 127.0.0.1 --port 25 --from carol@example.org --to "$to" --timeout 30 \
    --header "Subject: $subject" --body "Inbound mail for $to."
}

e2e_step5_delivery() {
  local file subject subjects=("$E2E_RUN_ID submission 1" "$E2E_RUN_ID inbound to mailbox" "$E2E_RUN_ID inbound to alias")
  e2e_smtp_in "$E2E_USER@$E2E_DOMAIN" "${subjects[1]}" || e2e_fail "port 25 refused mail to the mailbox"
  e2e_smtp_in "$E2E_ALIAS@$E2E_DOMAIN" "${subjects[2]}" || e2e_fail "port 25 refused mail to the alias"
  for subject in "${subjects[@]}"; do
    e2e_wait_for 30 e2e_arrived "$subject" || e2e_fail "'$subject' did not arrive in $(e2e_maildir)"
    file=$(e2e_delivered "$subject")
    [ "$(stat -c %U:%G "$file")" = vmail:vmail ] || e2e_fail "$file is owned by $(stat -c %U:%G "$file")"
    echo "arrived: $file"
  done
  [ "$(stat -c %U:%G "$(e2e_maildir)/new")" = vmail:vmail ] || e2e_fail "the Maildir is not owned by vmail"
  grep -E "to=<$E2E_USER@$E2E_DOMAIN>, orig_to=<$E2E_ALIAS@$E2E_DOMAIN>.*relay=[^,]*lmtp.*status=sent" "$E2E_POSTFIX_LOG" \
    || e2e_fail "no LMTP delivery of the alias's mail in the Postfix log"
  grep -E "to=<$E2E_USER@$E2E_DOMAIN>, relay=[^,]*lmtp.*status=sent" "$E2E_POSTFIX_LOG" \
    || e2e_fail "no LMTP delivery to the mailbox in the Postfix log"
  grep -E "to=<bob@example.net>.*status=sent" "$E2E_POSTFIX_LOG" || e2e_fail "outbound mail did not reach the discard transport"
  # The message the mailbox submitted is signed with the key the API publishes.
  e2e_api GET "/api/v1/dkim?domain=$E2E_DOMAIN&selector=$E2E_SELECTOR" | jq -r '.public_key' >"$E2E_WORK/dkim-record.txt"
  file=$(e2e_delivered "${subjects[0]}")
  grep -m1 -A3 '^DKIM-Signature:' "$file"
  "$E2E_PYTHON" "$E2E_PY/dkim_verify.py" "$file" "$E2E_WORK/dkim-record.txt" "$E2E_DOMAIN" "$E2E_SELECTOR"
}

e2e_imap() { "$E2E_PYTHON" "$E2E_PY/imap_read.py" "$E2E_USER@$E2E_DOMAIN" "$1" "$E2E_RUN_ID inbound to alias"; }

e2e_step6_imap_password() {
  e2e_imap "$E2E_PASSWORD" || e2e_fail "IMAP did not show the mailbox's mail"
  local new_password="new $E2E_PASSWORD 2" status=0
  e2e_api PATCH "/api/v1/mailboxes/$E2E_MAILBOX_ID/password" "$(jq -nc --arg p "$new_password" '{password: $p}')" \
    | jq -e '.message == "password updated"' >/dev/null
  e2e_imap "$E2E_PASSWORD" || status=$?
  [ "$status" = 2 ] || e2e_fail "the old password was not refused (status $status)"
  e2e_imap "$new_password" || e2e_fail "the new password does not sign in"
  e2e_export E2E_PASSWORD "$new_password"
}

# e2e_set_active PATH true|false: suspends or resumes through the API; the answer holds the flag set.
e2e_set_active() {
  e2e_api PATCH "$1" "{\"active\":$2}" | jq -e --argjson want "$2" '.active == $want' >/dev/null \
    || e2e_fail "PATCH $1 did not set active to $2"
}

# e2e_imap_refused: the mailbox's IMAP sign-in is refused (imap_read.py's status 2).
e2e_imap_refused() {
  local status=0
  e2e_imap "$E2E_PASSWORD" || status=$?
  [ "$status" = 2 ] || e2e_fail "IMAP sign-in was not refused (status $status)"
}

# Suspended through the API (the mailbox, then its domain): IMAP refuses the sign-in,
# submission fails, the policy server answers "Account suspended"; resumed, all is back.
e2e_step6b_suspend() {
  local mailbox=/api/v1/mailboxes/$E2E_MAILBOX_ID domain
  domain=/api/v1/domains/$(e2e_api GET /api/v1/domains | jq -er --arg n "$E2E_DOMAIN" '.domains[] | select(.name == $n) | .id')
  local target
  for target in "$mailbox" "$domain"; do
    e2e_set_active "$target" false
    e2e_imap_refused
    if e2e_submit "suspended" bob@example.net; then e2e_fail "$target suspended, the mailbox could still submit"; fi
    e2e_policy_answer "suspended-${target//\//-}" "REJECT Account suspended" \
      || e2e_fail "$target suspended, the policy server did not answer 'Account suspended'"
    e2e_set_active "$target" true
    e2e_imap "$E2E_PASSWORD" || e2e_fail "$target resumed, the mailbox does not sign in"
  done
}

# e2e_refused_again N: message N is refused by the daily limit.
e2e_refused_again() {
  ! e2e_submit "$1" bob@example.net && e2e_refused "$1" "Daily send limit of 3 messages reached"
}

# e2e_smtp_allowed true|false: the mailbox's sending switch in its settings overrides; the
# daily limit of 3 stays.
e2e_smtp_allowed() {
  e2e_api PUT "/api/v1/mailboxes/$E2E_MAILBOX_ID/overrides" "{\"max_send_per_day\":3,\"enabled_smtp\":$1}" >/dev/null
}

# e2e_policy_answer INSTANCE EXPECTED: the policy server's answer for the mailbox, in time.
e2e_policy_answer() {
  local answer
  answer=$("$E2E_PYTHON" "$E2E_PY/policy_probe.py" "$E2E_USER@$E2E_DOMAIN" "$E2E_RUN_ID-$1" "$E2E_POLICY_WITHIN") \
    || { echo "$answer"; e2e_fail "no policy answer within ${E2E_POLICY_WITHIN}s"; }
  echo "$answer"
  [[ $answer == "action=$2 ("* ]]
}

e2e_step7_suspend_and_database() {
  e2e_smtp_allowed false
  if e2e_submit 5 bob@example.net; then e2e_fail "a suspended mailbox could submit"; fi
  e2e_refused 5 "SMTP access disabled for this account"
  e2e_smtp_allowed true

  e2e_systemctl stop postgresql
  ! pg_isready -q -h 127.0.0.1 || e2e_fail "PostgreSQL still answers"
  e2e_policy_answer down-1 DUNNO || e2e_fail "the policy server did not answer DUNNO without its database"
  e2e_server_running || e2e_fail "the product went down with PostgreSQL"
  curl -sS -o /dev/null -w 'health: %{http_code}\n' --max-time 10 "$E2E_URL/health" || e2e_fail "the product does not answer"

  e2e_systemctl start postgresql
  e2e_wait_for 30 pg_isready -q -h 127.0.0.1 || e2e_fail "PostgreSQL did not come back"
  # The first requests may meet connections that PostgreSQL's restart broke; the product
  # has to get past them on its own.
  e2e_wait_for 15 e2e_policy_answer up-$SECONDS "REJECT Daily send limit of 3 messages reached" \
    || e2e_fail "the daily limit does not apply again"
  # And through Postfix: the mailbox signs in again (Dovecot's first lookup may still meet
  # its broken connection) and still meets its limit.
  e2e_wait_for 20 e2e_refused_again 6 || e2e_fail "submission after PostgreSQL's restart was not refused by the daily limit"
  local count
  e2e_wait_for 15 e2e_send_count >/dev/null || e2e_fail "the API does not answer after PostgreSQL's restart"
  count=$(e2e_send_count)
  echo "send count $count"
  [ "$count" -ge 4 ] || e2e_fail "the send count is '$count'"
  e2e_server_running || e2e_fail "the product is not running"
}
