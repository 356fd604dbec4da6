#!/bin/sh
# Start-up: from starting the program (no window) to its first answered
# request, in a fresh install root, for an empty library and for libraries
# holding one versioned book of 2,000, 10,000 and 50,000 files. Two requests
# are timed, each from its own starts: GET / (the page, the first thing the
# window asks for) and GET /api/files/tree (which waits for the library to
# be open: locked, swept, interrupted operations completed). A book's line
# compares it with the empty library's (the target: at most 1.5 times).
# The median of RUNS starts; the install root and library are reused, so
# every start after the first finds them as a returning writer does.
#   bench/startup.sh [build folder]          (SIZES="2000 10000 50000")
set -eu
BUILD=${1:-build}
RUNS=${RUNS:-7}
SIZES=${SIZES:-2000 10000 50000}
BIN="$BUILD/quorvel.editor"
VERSIONS="$BUILD/bench_versions"
[ -x "$BIN" ] && [ -x "$VERSIONS" ] || {
  echo "build $BIN and $VERSIONS first" >&2
  exit 1
}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-start-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# start_ms <install root> <target>: one start, timed by a small Python
# harness that spawns the program and polls its port; it ends the program by
# its pid.
start_ms() {
  python3 - "$1" "$2" <<'PY'
import os, socket, subprocess, sys, time
root, target = sys.argv[1], sys.argv[2]
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
env = dict(os.environ, PORT=str(port), QUORVEL_NO_WINDOW="1", QUORVEL_NO_DIALOGS="1", UPDATE_CHECK="false")
t0 = time.monotonic()
p = subprocess.Popen(["./quorvel.editor"], cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (target, port)).encode()
took = None
try:
    while time.monotonic() - t0 < 60:
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            time.sleep(0.0005)
            continue
        c.sendall(req)
        data = c.recv(64)
        c.close()
        if data.startswith(b"HTTP/1.1 200"):
            took = (time.monotonic() - t0) * 1000
            break
        time.sleep(0.0005)
finally:
    p.terminate()
    p.wait()
print("%.1f" % took if took is not None else "nan")
PY
}
median() { tr ',' '\n' | sort -g | awk '{v[NR]=$1} END {printf "%.1f", NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
# runs_ms <install root> <target>: the median of RUNS starts.
runs_ms() {
  all=""
  for _ in $(seq "$RUNS"); do all="$all,$(start_ms "$1" "$2")"; done
  echo "${all#,}" | median
}

R="$WORK/empty"
mkdir -p "$R/documents"
cp "$BIN" "$R/quorvel.editor"
start_ms "$R" / >/dev/null  # the first start writes .env and the install marker
sync
empty_page=$(runs_ms "$R" /)
empty_tree=$(runs_ms "$R" /api/files/tree)
echo "start to first answered request (GET /), empty library: ours $empty_page ms"
echo "start to first library answer (GET /api/files/tree), empty library: ours $empty_tree ms"
for size in $SIZES; do
  R="$WORK/book-$size"
  mkdir -p "$R/documents"
  cp "$BIN" "$R/quorvel.editor"
  python3 - "$R/documents/Роман" "$size" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
words = "тишина дорога ветер окно память письмо голос утро вечер река город сад дом свет тень".split()
for n in range(count):
    folder = os.path.join(root, "Часть %03d" % (n // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "Глава %03d.md" % (n % 100)), "w", encoding="utf-8") as out:
        out.write("".join(" ".join(random.choice(words) for _ in range(12)) + ".\n" for _ in range(20)))
PY
  "$VERSIONS" "$R/documents" "Роман" "Первая" >/dev/null
  start_ms "$R" / >/dev/null
  sync
  page=$(runs_ms "$R" /)
  tree=$(runs_ms "$R" /api/files/tree)
  label=$(printf "%d" "$size" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')
  echo "start to first answered request (GET /), versioned book of $label files: ours $page ms, empty library $empty_page ms, ratio $(awk "BEGIN {printf \"%.2f\", $page / $empty_page}") (target <= 1.5)"
  echo "start to first library answer (GET /api/files/tree), versioned book of $label files: ours $tree ms, empty library $empty_tree ms, ratio $(awk "BEGIN {printf \"%.2f\", $tree / $empty_tree}")"
  rm -rf "$R"
done
