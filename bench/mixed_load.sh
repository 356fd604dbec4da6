#!/bin/sh
# Memory under a long mixed load: CLIENTS clients (200) on kept-alive
# connections, each in a loop of page reads (a chapter, the folder tree),
# saves (POST /api/files/write of a chapter) and version requests (a new
# version of the book, its history), for SECONDS seconds (60), RUNS times
# (3) on one program. After each run, once the clients have closed their
# connections, one line gives the program's resident memory, threads and
# open files against their values before the first run, and the request
# times of the run (median and worst, versions apart).
#   bench/mixed_load.sh [build folder or program]
set -eu
BUILD=${1:-build}
BIN="$BUILD"
[ -d "$BUILD" ] && BIN="$BUILD/quorvel.editor"
[ -x "$BIN" ] || { echo "build $BIN first" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-mixed-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/documents/Книга"
cp "$BIN" "$WORK/quorvel.editor"

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$WORK" "${CLIENTS:-200}" "${SECONDS_EACH:-60}" "${RUNS:-3}" <<'PY'
import json, os, random, statistics, sys, threading, time
from urllib.parse import quote
from program import Program
root, clients, seconds, runs = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
CHAPTERS = 40
words = "тишина дорога ветер окно память письмо голос утро вечер река город сад дом свет тень".split()
def text(rng, lines=60):
    return "".join(" ".join(rng.choice(words) for _ in range(12)) + ".\n" for _ in range(lines))
rng = random.Random(7)
for n in range(CHAPTERS):
    with open("%s/documents/Книга/глава %02d.md" % (root, n), "w", encoding="utf-8") as f: f.write(text(rng))
p = Program(root, drop=("AUTO_SAVE", "USE_AI", "DOCUMENTS_DIR"))
JSON = "Content-Type: application/json\r\n"
book = quote("Книга")

def threads_and_files():
    return len(os.listdir("/proc/%d/task" % p.pid)), len(os.listdir("/proc/%d/fd" % p.pid))

def client(seed, until, times):
    r = random.Random(seed)
    c = p.connect()
    try:
        while time.monotonic() < until:
            chapter = quote("Книга/глава %02d.md" % r.randrange(CHAPTERS))
            pick = r.random()
            start = time.monotonic()
            if pick < 0.35:
                kind, (status, _) = "read", p.send(c, "GET", "/api/files/read?path=" + chapter)
            elif pick < 0.45:
                kind, (status, _) = "read", p.send(c, "GET", "/api/files/tree?path=" + book)
            elif pick < 0.80:
                kind, (status, _) = "save", p.send(c, "POST", "/api/files/write?path=" + chapter,
                                                   text(r, r.randrange(20, 120)).encode(), "Content-Type: text/plain\r\n")
            elif pick < 0.90:
                kind, (status, _) = "version", p.send(c, "POST", "/api/versions",
                                                      json.dumps({"path": "Книга", "title": "v%d" % r.randrange(10**9)}).encode(), JSON)
            else:
                kind, (status, _) = "history", p.send(c, "GET", "/api/versions?path=" + book, b"", JSON)
            times.append((kind, time.monotonic() - start, status))
    finally:
        c.close()

def summary(times, kinds):
    t = sorted(d for k, d, _ in times if k in kinds)
    if not t: return "none"
    return "median %.2f s, worst %.2f s of %d" % (statistics.median(t), t[-1], len(t))

try:
    p.ready(400)
    p.request("POST", "/api/versions/watch", json.dumps({"path": "Книга"}).encode(), JSON)
    p.request("POST", "/api/versions", json.dumps({"path": "Книга", "title": "Первая"}).encode(), JSON)
    time.sleep(1)
    rss0 = p.rss_mb()
    t0, f0 = threads_and_files()
    for run in range(1, runs + 1):
        times = []
        until = time.monotonic() + seconds
        workers = [threading.Thread(target=client, args=(run * 1000 + i, until, times)) for i in range(clients)]
        for w in workers: w.start()
        peak = 0.0
        while any(w.is_alive() for w in workers):
            peak = max(peak, p.rss_mb())
            time.sleep(0.5)
        for w in workers: w.join()
        time.sleep(2)  # the connections' threads end
        threads, files = threads_and_files()
        failed = sum(1 for _, _, s in times if s >= 500)
        print("case: mixed load run %d of %d clients x %g s, before %.1f MB, peak %.1f MB, after %.1f MB, "
              "threads %d (before %d), open files %d (before %d); versions %s; other requests %s; answers >= 500: %d"
              % (run, clients, seconds, rss0, peak, p.rss_mb(), threads, t0, files, f0,
                 summary(times, {"version"}), summary(times, {"read", "save", "history"}), failed), flush=True)
finally:
    p.kill()
PY
