#!/bin/sh
# Which files a freshly started program reads for a version after one
# change, when the book was written and versioned within the same second
# before. A running program sees the book written (FILES chapters of ~10 KB)
# and is asked for a version GAP seconds after the last write; it ends with
# SIGTERM. One chapter is changed, a fresh program is started under strace
# and asked for a version: the book's files it opens are counted (the
# changed one is read; every other one is known to the stat cache unless its
# last change came within the file system's timestamp resolution of the
# first version's read).
#   bench/cold_reads.sh [build folder] [files] [gap in seconds]   (default 2000, 0.3)
set -eu
BUILD=${1:-build}
FILES=${2:-2000}
GAP=${3:-0.3}
PROGRAM=${PROGRAM:-$BUILD/quorvel.editor}
[ -x "$PROGRAM" ] || { echo "build $PROGRAM first (cmake --build $BUILD --target quorvel.editor)" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-cold-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/app" "$WORK/lib"
cp "$PROGRAM" "$WORK/app/quorvel.editor"

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$WORK" "$FILES" "$GAP" <<'PY'
import os, random, signal, subprocess, sys, time
from program import Program
work, count, gap = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
library, book = os.path.join(work, "lib"), os.path.join(work, "lib", "Novel")

# Every process started here, ended by its pid whatever ends the run.
programs, tracers = [], []

def start():
    p = Program(os.path.join(work, "app"), env={"DOCUMENTS_DIR": library})
    programs.append(p)
    p.ready()
    return p

def version(p, title):
    status, body = p.post_json("/api/versions", {"path": "Novel", "title": title})
    if status != 200: sys.exit("version: %d %s" % (status, body[:200]))

try:
    random.seed(7)
    words = "тишина дорога ветер окно память письмо голос утро вечер река город сад дом свет тень".split()
    p = start()
    for n in range(count):
        folder = os.path.join(book, "part %03d" % (n // 100))
        os.makedirs(folder, exist_ok=True)
        text = "".join(" ".join(random.choice(words) for _ in range(12)) + ".\n" for _ in range(120))
        # ASCII names, so that strace shows them as they are.
        with open(os.path.join(folder, "chapter %05d.md" % n), "w", encoding="utf-8") as out:
            out.write(text)
    written = time.time()
    time.sleep(gap)
    asked = time.time()
    version(p, "Первая")
    p.stop()

    changed = os.path.join(book, "part 000", "chapter 00050.md")
    with open(changed, "a", encoding="utf-8") as out:
        out.write("Новая строка.\n")
    trace = os.path.join(work, "trace")
    p = start()
    # Attached to the running program (its threads too) only for the version.
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=openat", "-o", trace, "-p", str(p.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tracers.append(tracer)
    time.sleep(1)
    version(p, "Вторая")
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=60)
    p.stop()

    opened = set()
    for line in open(trace, encoding="utf-8", errors="replace"):
        if "O_DIRECTORY" in line or "= -1" in line: continue
        start_q = line.find('"')
        end_q = line.find('"', start_q + 1)
        name = line[start_q + 1:end_q]
        if name.endswith(".md"):
            opened.add(os.path.basename(name))
    print("book of %d files written, asked for a version %.3f s after the last write (same second: %s); "
          "after a restart and one change the version opened %d of its files%s"
          % (count, asked - written, "yes" if int(asked) == int(written) else "no", len(opened),
             "" if opened == {os.path.basename(changed)} else ": " + ", ".join(sorted(opened)[:10])))
finally:
    for t in tracers:
        if t.poll() is None:
            t.kill()
            t.wait()
    for p in programs: p.kill()
PY
