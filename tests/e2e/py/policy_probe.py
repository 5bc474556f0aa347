#!/usr/bin/env python3
"""Asks the policy server on 127.0.0.1:10031 what Postfix would ask at RCPT time for an
authenticated sender, and prints the action and how long the answer took.
Usage: policy_probe.py LOGIN INSTANCE WITHIN_SECONDS. Fails when no answer came in time."""
import socket
import sys
import time


def main():
    login, instance, within = sys.argv[1], sys.argv[2], float(sys.argv[3])
    request = (
        "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\n"
        f"sasl_method=PLAIN\nsasl_username={login}\nencryption_protocol=TLSv1.3\n"
        f"instance={instance}\nrecipient=bob@example.net\nrecipient_count=0\nsize=300\n\n"
    )
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", 10031), timeout=within + 5) as s:
        s.sendall(request.encode())
        answer = b""
        while not answer.endswith(b"\n\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    elapsed = time.monotonic() - started
    text = answer.decode().strip()
    print(f"{text} ({elapsed:.2f}s)")
    if not text.startswith("action="):
        return 1
    return 0 if elapsed <= within else 1


sys.exit(main())
