#!/bin/sh
# The program's resident memory while the page reads: for each read route
# the page uses, VmRSS of the running program (no window) before and after
# N requests of that route (after 100 to warm it up), sent back to back on
# one kept-alive connection as the page's fetch() calls are. The library
# holds one book under versions with one version and a change since, and one
# server that nothing answers for. One program serves every case in turn.
#   bench/read_memory.sh [build folder or program]      (N=10000 by default)
set -eu
BUILD=${1:-build}
N=${N:-10000}
BIN="$BUILD"
[ -d "$BUILD" ] && BIN="$BUILD/quorvel.editor"
[ -x "$BIN" ] || { echo "build $BIN first" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-readmem-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/documents/Книга"
printf 'Начало книги.\n' >"$WORK/documents/Книга/глава.md"
cp "$BIN" "$WORK/quorvel.editor"

python3 - "$WORK" "$N" <<'PY'
import json, os, socket, subprocess, sys, time
from urllib.parse import quote, unquote
root, n = sys.argv[1], int(sys.argv[2])
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
env = dict(os.environ, PORT=str(port), QUORVEL_NO_WINDOW="1", QUORVEL_NO_DIALOGS="1", UPDATE_CHECK="false")
for k in ("AUTO_SAVE", "USE_AI", "DOCUMENTS_DIR"): env.pop(k, None)
p = subprocess.Popen(["./quorvel.editor"], cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
epoch = ""

def send(c, method, target, body=b""):
    c.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Quorvel-Library-Epoch: %s\r\n"
               "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % (method, target, port, epoch, len(body))).encode() + body)
    data = b""
    while b"\r\n\r\n" not in data:
        got = c.recv(65536)
        if not got: raise OSError("closed")
        data += got
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    length = next((int(l.split(b":")[1]) for l in lines if l.lower().startswith(b"content-length:")), 0)
    while len(rest) < length: rest += c.recv(65536)
    return int(lines[0].split()[1]), rest

def once(method, target, body=b""):
    c = socket.create_connection(("127.0.0.1", port))
    try: return send(c, method, target, body)
    finally: c.close()

def rss():
    with open("/proc/%d/status" % p.pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS")) / 1024

try:
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close(); break
        except OSError:
            time.sleep(0.05)
    epoch = json.loads(once("GET", "/api/config")[1])["libraryEpoch"]
    once("POST", "/api/versions", json.dumps({"path": "Книга", "title": "Первая"}).encode())
    once("POST", "/api/remotes", json.dumps({"name": "nas", "url": "http://127.0.0.1:9/lib.git"}).encode())
    with open(root + "/documents/Книга/глава.md", "a") as f: f.write("И продолжение.\n")
    book, chapter = quote("Книга"), quote("Книга/глава.md")
    h = json.loads(once("GET", "/api/versions?path=" + book)[1])[0]["hash"]
    cases = [("GET", "/api/versions?path=" + book), ("GET", "/api/versions/all"),
             ("GET", "/api/versions/file?file=" + chapter), ("GET", "/api/versions/pending"),
             ("GET", "/api/versions/status"), ("GET", "/api/versions/status/tree"),
             ("GET", "/api/versions/watch"), ("GET", "/api/versions/marks"),
             ("GET", "/api/versions/diff?path=%s&from=%s&to=disk" % (book, h)),
             ("GET", "/api/versions/file/diff?file=%s&fromHash=%s&toSource=disk" % (chapter, h)),
             ("GET", "/api/versions/backups?path=" + book), ("GET", "/api/versions/estimate?path=" + book),
             ("GET", "/api/versions/exclusions?path=" + book), ("GET", "/api/versions/sync"),
             ("GET", "/api/versions/sync?remote=nas"), ("GET", "/api/versions/autosave"),
             ("GET", "/api/versions/autosave/notes"), ("GET", "/api/versions/folder-wipe"),
             ("GET", "/api/remotes"), ("GET", "/api/versions/remote-index?remote=nas"),
             ("POST", "/api/versions/upload-status", json.dumps({"paths": ["Книга"]}).encode()),
             ("GET", "/api/files/tree"), ("GET", "/api/files/read?path=" + chapter),
             ("POST", "/api/search", json.dumps({"query": "начало"}).encode()),
             ("GET", "/api/config"), ("GET", "/api/settings"), ("GET", "/api/session"),
             ("GET", "/api/app/versions"), ("GET", "/api/update")]
    for case in cases:
        c = socket.create_connection(("127.0.0.1", port))
        for _ in range(100): send(c, *case)
        before = rss()
        for _ in range(n): send(c, *case)
        after = rss()
        c.close()
        route = unquote(case[1]).replace(h, "<version>")
        print("case: %s %s, before %.1f MB, after %.1f MB" % (case[0], route, before, after), flush=True)
finally:
    p.terminate(); p.wait()
PY
