#!/bin/sh
# Requests to the running program (no window): GET /api/config sent back to
# back on one kept-alive connection, as the page's fetch() calls reuse their
# connection, against the same request each on a new connection. Each run
# times N requests of each kind, interleaved; the line gives the medians of
# RUNS runs, per request. A reply held back by the client's delayed
# acknowledgement shows as ~40 ms on the kept-alive side.
#   bench/http.sh [build folder or program]
set -eu
BUILD=${1:-build}
RUNS=${RUNS:-5}
N=${N:-50}
BIN="$BUILD"
[ -d "$BUILD" ] && BIN="$BUILD/quorvel.editor"
[ -x "$BIN" ] || { echo "build $BIN first" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-http-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/documents"
cp "$BIN" "$WORK/quorvel.editor"

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$WORK" "$RUNS" "$N" <<'PY'
import socket, statistics, sys, time
from program import Program, read_answer as answer
root, runs, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
p = Program(root)
port = p.port
req = ("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode()

def kept():
    c = socket.create_connection(("127.0.0.1", port))
    t0 = time.perf_counter()
    for _ in range(n):
        c.sendall(req); answer(c)
    took = (time.perf_counter() - t0) * 1000 / n
    c.close()
    return took

def fresh():
    t0 = time.perf_counter()
    for _ in range(n):
        c = socket.create_connection(("127.0.0.1", port)); c.sendall(req); answer(c); c.close()
    return (time.perf_counter() - t0) * 1000 / n

try:
    p.ready(400)
    kept(); fresh()  # warm up
    a, b = [], []
    for _ in range(runs):
        a.append(kept()); b.append(fresh())
    ka, fb = statistics.median(a), statistics.median(b)
    print("GET /api/config back to back on one kept-alive connection: ours %.2f ms, new connection each %.2f ms, ratio %.2f (per request, %d a run)" % (ka, fb, ka / fb, n))
finally:
    p.kill()
PY
