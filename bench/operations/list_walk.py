#!/usr/bin/env python3
"""Times the walk through one list route of a running server: every page with limit=1000,
over one keep-alive connection. Prints "pages_s=<s> pages=<n> rows=<n>".

    list_walk.py PORT API_KEY ROUTE MEMBER
"""
import http.client
import sys
import time
import urllib.parse

port, key, route, member = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=300)
headers = {"X-API-Key": key}


def get(path):
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        raise SystemExit(f"{path}: {r.status} {body[:200]!r}")
    return body


pages, rows, after = 0, 0, None
started = time.monotonic()
while True:
    query = {"limit": "1000"}
    if after:
        query["after"] = after
    body = get(route + "?" + urllib.parse.urlencode(query))
    pages += 1
    # Only the tail is read for the cursor: the walk times the server, not a JSON parser.
    tail = body[-200:].decode("utf-8", "replace")
    rows += body.count(b'{"id":')
    at = tail.rfind('"next":"')
    if at < 0:
        break
    after = tail[at + 8:tail.index('"', at + 8)]
pages_s = time.monotonic() - started
print(f"pages_s={pages_s:.3f} pages={pages} rows={rows}")
