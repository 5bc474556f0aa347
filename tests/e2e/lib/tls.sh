# The uploaded certificate on the real stack: a pair made here for the host name the mail
# services present (Postfix's myhostname) is uploaded through the API, and is then the one
# that submission (587) and IMAP (143) present after STARTTLS.

# e2e_presented_fingerprint PORT PROTOCOL NAME: the SHA-256 fingerprint of the certificate
# the service on the port presents after STARTTLS.
e2e_presented_fingerprint() {
  openssl s_client -connect "127.0.0.1:$1" -starttls "$2" -servername "$3" </dev/null 2>/dev/null \
    | openssl x509 -noout -fingerprint -sha256 2>/dev/null
}

# e2e_presents PORT PROTOCOL NAME FINGERPRINT: the service presents that certificate.
e2e_presents() {
  [ "$(e2e_presented_fingerprint "$1" "$2" "$3")" = "$4" ]
}

e2e_step_uploaded_cert() {
  command -v openssl >/dev/null || e2e_fail "openssl is not installed"
  local host dir=$E2E_WORK/uploaded-cert status want before
  host=$(postconf -h myhostname)
  echo "the mail services present $host"
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/O=e2e $E2E_RUN_ID/CN=$host" \
    -addext "subjectAltName=DNS:$host" -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>&1
  want=$(openssl x509 -in "$dir/cert.pem" -noout -fingerprint -sha256)
  before=$(e2e_presented_fingerprint 587 smtp "$host")
  echo "before: $before; uploaded: $want"
  [ -n "$before" ] || e2e_fail "submission presents no certificate before the upload"
  [ "$before" != "$want" ] || e2e_fail "the new pair is already presented"

  # The dashboard's upload: a multipart form with the three fields.
  status=$(curl -sS -o "$E2E_WORK/last.body" -w '%{http_code}' --max-time 300 \
    -H "Authorization: Bearer $E2E_TOKEN" -F "hostname=$host" -F "cert_pem=<$dir/cert.pem" \
    -F "key_pem=<$dir/key.pem" "$E2E_URL/api/v1/tls/upload")
  cat "$E2E_WORK/last.body"; echo
  [ "$status" = 200 ] || e2e_fail "the upload answered $status"
  jq -e '.message == "certificate uploaded and applied" and .applied == true' "$E2E_WORK/last.body" >/dev/null \
    || e2e_fail "the upload does not say it was applied"

  # Dovecot's reload is a signal: new connections see the new pair soon after.
  e2e_wait_for 15 e2e_presents 587 smtp "$host" "$want" \
    || e2e_fail "submission (587) presents $(e2e_presented_fingerprint 587 smtp "$host"), not the uploaded $want"
  e2e_wait_for 15 e2e_presents 143 imap "$host" "$want" \
    || e2e_fail "IMAP (143) presents $(e2e_presented_fingerprint 143 imap "$host"), not the uploaded $want"
}
