"""Resident memory of the server under a policy client that never reads its answers.

    python3 bench/policy/unread_answers.py [path/to/tarnwell-quayline] [seconds]

Starts the binary without a database (the policy listener answers DUNNO then) under a
temporary root, on free loopback ports, and has one client send "request=x\\n\\n" in a loop
for the given time (default 8 s) without ever reading. Prints the resident memory before
and after, and how many bytes the server took from the client. Loopback only; standard
library only; bounded in time.
"""
import os
import secrets
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../build/tarnwell-quayline")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 8.0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def wait_port(port, proc):
    deadline = time.time() + 30
    while time.time() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit(f"nothing listens on 127.0.0.1:{port}")


def main():
    if not os.access(BINARY, os.X_OK):
        raise SystemExit(f"no server binary at {BINARY} (build the tarnwell-quayline target)")
    root = tempfile.mkdtemp(prefix="twql-policy-unread-")
    os.makedirs(os.path.join(root, "etc/tarnwell-quayline"))
    policy_port = free_port()
    env = {
        "PATH": "/usr/bin:/bin",
        "TWQL_ROOT": root,
        "TWQL_POLICY_ADDR": f"127.0.0.1:{policy_port}",
        "LISTEN_ADDR": f"127.0.0.1:{free_port()}",
        "DATABASE_URL": "postgres://nobody:x@127.0.0.1:1/none?sslmode=disable&connect_timeout=1",
        "JWT_SECRET": secrets.token_hex(32),
        "API_KEY": "bench-api-key",
    }
    proc = subprocess.Popen([os.path.realpath(BINARY)], env=env, cwd=os.path.join(root, "etc/tarnwell-quayline"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(policy_port, proc)
        time.sleep(0.5)
        before = rss_kb(proc.pid)
        block = b"request=x\n\n" * 4096
        s = socket.create_connection(("127.0.0.1", policy_port))
        s.settimeout(0.5)
        sent = 0
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            try:
                sent += s.send(block)
            except socket.timeout:
                pass  # the server has stopped reading us
        time.sleep(0.5)
        after = rss_kb(proc.pid)
        peak = rss_kb(proc.pid, "VmHWM")
        s.close()
        print(f"policy client sending request=x for {SECONDS:.0f} s without reading: resident "
              f"{before / 1024:.1f} MB before, {after / 1024:.1f} MB after (peak {peak / 1024:.1f} MB); "
              f"the server took {sent / 1e6:.1f} MB of requests")
    finally:
        proc.kill()
        proc.wait()


main()
