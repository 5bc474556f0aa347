"""Load generator of bench/http/domains.sh: clients that create and delete domains through
the admin API. Standard library only."""
import argparse
import http.client
import json
import socket
import threading
import time


class Connection(http.client.HTTPConnection):
    """A keep-alive connection from a loopback source address of its own."""

    def __init__(self, port, source):
        super().__init__("127.0.0.1", port, timeout=30, source_address=(source, 0))

    def connect(self):
        super().connect()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def client(index, args, stop_at, measure_from, out):
    conn = Connection(args.port, f"127.0.0.{2 + index}")
    headers = {"X-API-Key": args.api_key, "Content-Type": "application/json"}
    n = 0

    def call(method, path, body=None):
        nonlocal conn
        started = time.monotonic()
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            status = resp.status
            if resp.will_close:
                conn.close()
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            data, status = str(e).encode(), None
        took = time.monotonic() - started
        if started >= measure_from:
            out.append((method, status, took))
        return status, data

    while time.monotonic() < stop_at:
        n += 1
        name = f"c{index}-{n}.load.example"
        status, data = call("POST", "/api/v1/domains", json.dumps({"name": name}).encode())
        if status != 201:
            continue
        domain_id = json.loads(data)["id"]
        call("DELETE", f"/api/v1/domains/{domain_id}")


def quantile(values, q):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(q * len(values)))]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--clients", type=int, default=50)
    p.add_argument("--duration", type=float, default=20)
    p.add_argument("--warmup", type=float, default=2)
    p.add_argument("--api-key", required=True)
    args = p.parse_args()

    start = time.monotonic()
    measure_from = start + args.warmup
    stop_at = measure_from + args.duration
    results = [[] for _ in range(args.clients)]
    threads = [threading.Thread(target=client, args=(i, args, stop_at, measure_from, results[i]))
               for i in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    answers = [r for per in results for r in per]

    print(f"{args.clients} clients creating and deleting domains, {args.duration:.0f} s measured "
          f"after {args.warmup:.0f} s of warm-up")
    print(f"{'request':<8} {'count':>7} {'req/s':>7} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8} {'max ms':>8}"
          f" {'2xx':>6} {'4xx':>6} {'5xx':>6} {'failed':>6}")
    p99_create = None
    for method, label in (("POST", "create"), ("DELETE", "delete")):
        mine = [a for a in answers if a[0] == method]
        times = sorted(a[2] * 1000 for a in mine)
        classes = {c: sum(1 for a in mine if a[1] is not None and a[1] // 100 == c) for c in (2, 4, 5)}
        failed = sum(1 for a in mine if a[1] is None)
        if method == "POST":
            p99_create = quantile(times, 0.99)
        print(f"{label:<8} {len(mine):>7} {len(mine) / args.duration:>7.0f} {quantile(times, .5):>8.1f}"
              f" {quantile(times, .9):>8.1f} {quantile(times, .99):>8.1f} {(times[-1] if times else 0):>8.1f}"
              f" {classes[2]:>6} {classes[4]:>6} {classes[5]:>6} {failed:>6}")
    bad = sum(1 for a in answers if a[1] is None or a[1] // 100 not in (2, 4))
    verdict = "met" if p99_create is not None and p99_create <= 200 and bad == 0 else "missed"
    print(f"goal (creation p99 <= 200 ms, every answer 2xx/4xx): {verdict}"
          f" (creation p99 {p99_create:.1f} ms, {bad} answers neither 2xx nor 4xx)")


if __name__ == "__main__":
    main()
