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

python3 - "$WORK" "$RUNS" "$N" <<'PY'
import os, socket, statistics, subprocess, sys, time
root, runs, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
env = dict(os.environ, PORT=str(port), QUORVEL_NO_WINDOW="1", QUORVEL_NO_DIALOGS="1", UPDATE_CHECK="false")
p = subprocess.Popen(["./quorvel.editor"], cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
req = ("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode()

def answer(c):
    data = b""
    while b"\r\n\r\n" not in data:
        got = c.recv(65536)
        if not got: raise OSError("closed")
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    while len(body) < length: body += c.recv(65536)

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
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close(); break
        except OSError:
            time.sleep(0.05)
    kept(); fresh()  # warm up
    a, b = [], []
    for _ in range(runs):
        a.append(kept()); b.append(fresh())
    ka, fb = statistics.median(a), statistics.median(b)
    print("GET /api/config back to back on one kept-alive connection: ours %.2f ms, new connection each %.2f ms, ratio %.2f (per request, %d a run)" % (ka, fb, ka / fb, n))
finally:
    p.terminate(); p.wait()
PY
