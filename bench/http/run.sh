#!/usr/bin/env bash
# HTTP hardening figures for one server binary: peak resident memory under a flood of
# 64 MB bodies, /login latency while 200 slow clients hold connections, /health and /login
# latency from a third address while 2 x 32 clients trickle sign-in bodies, and sign-in
# time for a right and a wrong user name. Loopback only; every phase is bounded in time.
#
#   bench/http/run.sh [path/to/tarnwell-quayline]     (default: build/tarnwell-quayline)
#
# The server runs without a database (sign-in and the pages do not need one) under a
# temporary root, on a free port.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
binary=${1:-$top/build/tarnwell-quayline}
binary=$(realpath "$binary" 2>/dev/null || echo "$binary")
[ -x "$binary" ] || { echo "no server binary at $binary (build the tarnwell-quayline target)" >&2; exit 1; }
exec python3 -W ignore::DeprecationWarning "$here/hardening.py" "$binary"
