#!/usr/bin/env python3
"""Verifies the DKIM signature of a stored message against a TXT record given in zone-file
form (as opendkim-genkey writes it), without DNS: the record is the only key the verifier
can find. Usage: dkim_verify.py MESSAGE_FILE RECORD_FILE DOMAIN SELECTOR"""
import re
import sys

import dkim


def record_text(zone_text):
    # The quoted strings of the record, joined: "v=DKIM1; h=sha256; k=rsa; " "p=MIIB..."
    return "".join(re.findall(r'"([^"]*)"', zone_text)).encode()


def main():
    message_file, record_file, domain, selector = sys.argv[1:5]
    with open(message_file, "rb") as f:
        message = f.read()
    with open(record_file) as f:
        record = record_text(f.read())
    name = f"{selector}._domainkey.{domain}."

    def dns(qname, timeout=5):
        q = qname.decode() if isinstance(qname, bytes) else qname
        return record if q.rstrip(".") == name.rstrip(".") else None

    if b"DKIM-Signature:" not in message:
        print("the message carries no DKIM-Signature header")
        return 1
    ok = dkim.verify(message, dnsfunc=dns)
    print("DKIM signature verifies" if ok else "DKIM signature does not verify")
    return 0 if ok else 1


sys.exit(main())
