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

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$WORK" "$N" <<'PY'
import json, sys
from urllib.parse import quote, unquote
from program import Program
root, n = sys.argv[1], int(sys.argv[2])
p = Program(root, drop=("AUTO_SAVE", "USE_AI", "DOCUMENTS_DIR"))
JSON = "Content-Type: application/json\r\n"

def once(method, target, body=b""):
    return p.request(method, target, body, JSON)

try:
    p.ready(400)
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
    for method, target, *rest in cases:
        body = rest[0] if rest else b""
        c = p.connect()
        for _ in range(100): p.send(c, method, target, body, JSON)
        before = p.rss_mb()
        for _ in range(n): p.send(c, method, target, body, JSON)
        after = p.rss_mb()
        c.close()
        route = unquote(target).replace(h, "<version>")
        print("case: %s %s, before %.1f MB, after %.1f MB" % (method, route, before, after), flush=True)
finally:
    p.kill()
PY
