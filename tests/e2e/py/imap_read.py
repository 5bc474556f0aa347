#!/usr/bin/env python3
"""Signs in to IMAP on 127.0.0.1:143 with STARTTLS and looks for a message by subject.
Usage: imap_read.py USER PASSWORD SUBJECT. Exit status 0: signed in and found it;
1: signed in, not found; 2: the sign-in was refused."""
import imaplib
import ssl
import sys


def main():
    user, password, subject = sys.argv[1:4]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the wizard's self-signed certificate
    imap = imaplib.IMAP4("127.0.0.1", 143, timeout=30)
    imap.starttls(context)
    try:
        imap.login(user, password)
    except imaplib.IMAP4.error as e:
        print(f"sign-in refused: {e}")
        return 2
    imap.select("INBOX", readonly=True)
    status, data = imap.search(None, "SUBJECT", f'"{subject}"')
    found = data[0].split() if status == "OK" else []
    if not found:
        print(f"no message with subject {subject!r}")
        return 1
    status, parts = imap.fetch(found[0], "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    print(f"read {len(found)} message(s): {parts[0][1].decode().strip()}")
    imap.logout()
    return 0


sys.exit(main())
