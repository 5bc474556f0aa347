"""Measures one server binary; see run.sh. Standard library only."""
import crypt
import json
import os
import secrets
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BINARY = sys.argv[1]
PASSWORD = "bench-password-1"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_server():
    root = tempfile.mkdtemp(prefix="twql-bench-")
    os.makedirs(os.path.join(root, "etc/tarnwell-quayline"))
    port = free_port()
    env = {
        "PATH": "/usr/bin:/bin",
        "TWQL_ROOT": root,
        "LISTEN_ADDR": f":{port}",
        "DATABASE_URL": "postgres://nobody:x@127.0.0.1:1/none?sslmode=disable&connect_timeout=1",
        "JWT_SECRET": secrets.token_hex(32),
        "API_KEY": "bench-api-key",
        "ADMIN_USER": "admin",
        "ADMIN_HASH": crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)),
    }
    proc = subprocess.Popen([BINARY], env=env, cwd=os.path.join(root, "etc/tarnwell-quayline"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return proc, port
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("server did not start")


def rss_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def request(port, raw, source="127.0.0.1", timeout=30.0):
    """Sends raw bytes, returns (status or None, seconds)."""
    started = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
        s.sendall(raw)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else None
    except OSError:
        status = None
    return status, time.monotonic() - started


def login_raw(user, password):
    body = json.dumps({"username": user, "password": password}).encode()
    return (b"POST /auth/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def body_flood(port, pid, senders=3, size=64_000_000):
    """Anonymous POST /auth/login with a 64 MB JSON array, several at once."""
    body = b"[" + b"0," * (size // 2 - 1) + b"0]"
    head = (b"POST /auth/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    statuses = []

    def send():
        s = None
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            s.sendall(head)
            view = memoryview(body)
            while view:
                n = s.send(view[:1 << 20])
                view = view[n:]
        except OSError:
            pass  # refused early: the answer may still be readable
        try:
            data = s.recv(4096) if s else b""
            statuses.append(data.split(b"\r\n", 1)[0].decode(errors="replace") or "closed without answer")
        except OSError as e:
            statuses.append(f"connection {e.__class__.__name__}")
        finally:
            if s:
                s.close()

    before = rss_kb(pid, "VmRSS")
    threads = [threading.Thread(target=send) for _ in range(senders)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    time.sleep(0.5)
    return before, rss_kb(pid, "VmHWM"), statuses


def slow_clients(port, count, sources, stop):
    """Each holds a connection with half a request head, reconnecting when dropped."""
    def hold(source):
        while not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=(source, 0))
                s.sendall(b"GET /login HTTP/1.1\r\nHost: bench\r\n")
                s.settimeout(1)
                while not stop.is_set():
                    try:
                        if not s.recv(1024):
                            break
                    except socket.timeout:
                        s.sendall(b"X-a: b\r\n")  # a header line now and then, never the end
                s.close()
            except OSError:
                time.sleep(0.2)
    threads = [threading.Thread(target=hold, args=(sources[i % len(sources)],), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    return threads


def login_latency_under_slow_clients(port, sources, label):
    stop = threading.Event()
    slow_clients(port, 200, sources, stop)
    time.sleep(3)
    page = b"GET /login HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
    times, failures = [], 0
    end = time.monotonic() + 20
    while time.monotonic() < end and len(times) + failures < 20:
        status, took = request(port, page, timeout=20)
        if status is not None:  # any answer counts: the page itself may not be built in
            times.append(took)
        else:
            failures += 1
        time.sleep(0.3)
    stop.set()
    time.sleep(1.5)
    if times:
        times.sort()
        p50 = statistics.median(times) * 1000
        worst = times[-1] * 1000
        return f"{label}: /login p50 {p50:.1f} ms, max {worst:.1f} ms, {len(times)} answered, {failures} failed or timed out (20 s)"
    return f"{label}: /login never answered ({failures} failed or timed out after 20 s)"


def slow_body_clients(port, sources, per_source, stop):
    """Each announces a 100-byte sign-in body and sends one byte of it every 3 s."""
    head = (b"POST /auth/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: 100\r\n\r\n")

    def hold(source):
        while not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=(source, 0))
                s.sendall(head)
                while not stop.wait(3):
                    s.sendall(b" ")
                s.close()
            except OSError:
                stop.wait(0.2)
    threads = [threading.Thread(target=hold, args=(source,), daemon=True)
               for source in sources for _ in range(per_source)]
    for t in threads:
        t.start()
    return threads


def latency_under_slow_bodies(port, sources, per_source=32, rounds=20):
    stop = threading.Event()
    slow_body_clients(port, sources, per_source, stop)
    time.sleep(2)
    results = []
    for path in ("/health", "/login"):
        raw = f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode()
        times, failures = [], 0
        for _ in range(rounds):
            status, took = request(port, raw, source="127.0.2.1", timeout=20)
            if status is None:
                failures += 1
            else:
                times.append(took)
            time.sleep(0.1)
        if times:
            times.sort()
            results.append(f"{path} p50 {statistics.median(times) * 1000:.1f} ms, max {times[-1] * 1000:.1f} ms"
                           f" ({len(times)} answered, {failures} failed)")
        else:
            results.append(f"{path} never answered ({failures} failed)")
    stop.set()
    time.sleep(3.5)
    return (f"{len(sources)} x {per_source} slow-body clients, requests from a third address: "
            + "; ".join(results))


def sign_in_times(port, rounds=9):
    # Nine attempts per source address stay under the lock-out of ten failures.
    right, wrong = [], []
    for i in range(rounds):
        _, t = request(port, login_raw("admin", "wrong-password"), source=f"127.0.3.{i + 1}")
        right.append(t)
        _, t = request(port, login_raw("nobody", "wrong-password"), source=f"127.0.4.{i + 1}")
        wrong.append(t)
    return statistics.median(right) * 1000, statistics.median(wrong) * 1000


def main():
    print(f"binary: {BINARY}")
    proc, port = start_server()
    try:
        a, b = sign_in_times(port)
        print(f"sign-in, wrong password: right user name {a:.1f} ms, wrong user name {b:.1f} ms (median of 9)")
        print(login_latency_under_slow_clients(port, ["127.0.0.2"], "200 slow clients from one address"))
        print(login_latency_under_slow_clients(port, [f"127.0.1.{i}" for i in range(1, 201)],
                                               "200 slow clients from 200 addresses"))
        print(latency_under_slow_bodies(port, ["127.0.0.21", "127.0.0.22"]))
        before, peak, statuses = body_flood(port, proc.pid)
        print(f"3 x 64 MB bodies to POST /auth/login: resident {before / 1024:.0f} MB before, "
              f"peak {peak / 1024:.0f} MB; answers: {', '.join(statuses)}")
    finally:
        proc.kill()
        proc.wait()


main()
