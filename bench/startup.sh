#!/bin/sh
# Start-up: from starting the program (no window) to its first answered
# request (GET /api/files/tree, which waits for the library to be open), in
# a fresh install root, for an empty library and for one holding a versioned
# book of 2,000 files. The median of RUNS starts; the install root and
# library are reused, so every start after the first finds them as a
# returning writer does. There is no peer program: the line gives the target.
#   bench/startup.sh [build folder]
set -eu
BUILD=${1:-build}
RUNS=${RUNS:-7}
BIN="$BUILD/quorvel.editor"
VERSIONS="$BUILD/bench_versions"
[ -x "$BIN" ] && [ -x "$VERSIONS" ] || {
  echo "build $BIN and $VERSIONS first" >&2
  exit 1
}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-start-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# start_ms <install root>: one start, timed by a small Python harness that
# spawns the program and polls its port; it ends the program by its pid.
start_ms() {
  python3 - "$1" <<'PY'
import os, socket, subprocess, sys, time
root = sys.argv[1]
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
env = dict(os.environ, PORT=str(port), QUORVEL_NO_WINDOW="1", QUORVEL_NO_DIALOGS="1")
t0 = time.monotonic()
p = subprocess.Popen(["./quorvel.editor"], cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
req = ("GET /api/files/tree HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port).encode()
took = None
try:
    while time.monotonic() - t0 < 20:
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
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

for kind in empty book; do
  R="$WORK/$kind"
  mkdir -p "$R/documents"
  cp "$BIN" "$R/quorvel.editor"
  if [ "$kind" = book ]; then
    python3 - "$R/documents/Роман" 2000 <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
words = "тишина дорога ветер окно память письмо голос утро вечер река город сад дом свет тень".split()
for n in range(count):
    folder = os.path.join(root, "Часть %03d" % (n // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "Глава %03d.md" % (n % 100)), "w", encoding="utf-8") as out:
        out.write("".join(" ".join(random.choice(words) for _ in range(12)) + ".\n" for _ in range(110)))
PY
    "$VERSIONS" "$R/documents" "Роман" "Первая" >/dev/null
  fi
  start_ms "$R" >/dev/null  # the first start writes .env and the install marker
  sync
  all=""
  for _ in $(seq "$RUNS"); do all="$all,$(start_ms "$R")"; done
  label="empty library"
  [ "$kind" = book ] && label="library with a versioned book of 2,000 files"
  echo "start to first answered request, $label: ours $(echo "${all#,}" | median) ms (target <= 50)"
done
