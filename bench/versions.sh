#!/bin/sh
# Versions of generated books (2,000 and 10,000 files of ~10 KB of Russian
# text) against `git add -A && git commit -q` on identical copies. One line
# per case, each time the median of RUNS runs, every copy synced before a
# timed run so that neither side pays for the other's dirty pages:
#   warm k=N             a version after N changed files, the store kept open
#                        as in the running program (k=0: nothing changed;
#                        both only find that out: we make no version and git
#                        commit stops with "nothing to commit")
#   cold k=1             the same in a freshly started program, as a writer
#                        meets it: the program (no window) starts on the
#                        library, the page's request for a version is timed,
#                        then the program is ended with SIGTERM as a session
#                        end or a closed window ends it; git commits in a
#                        fresh process
#   cold full snapshot   the first version of the whole book, fresh process,
#                        against `git init` + add + commit of a fresh copy
# Then, for the largest book, change status and history listing, each timed
# twice: both sides as processes (ours opens the store, answers, closes),
# and ours inside the running program (store open) against git's process.
#   bench/versions.sh [build folder] [book sizes]   (default "2000 10000")
# CASES=cold runs only the cold k=1 line (for large books); PROGRAM names
# another program for it (default: the build folder's quorvel.editor).
set -eu
BUILD=${1:-build}
SIZES=${2:-2000 10000}
RUNS=${RUNS:-5}
CASES=${CASES:-all}
BIN="$BUILD/bench_versions"
PROGRAM=${PROGRAM:-$BUILD/quorvel.editor}
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target bench_versions)" >&2; exit 1; }
[ -x "$PROGRAM" ] || { echo "build $PROGRAM first (cmake --build $BUILD --target quorvel.editor)" >&2; exit 1; }
BENCH=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l | awk '{printf "%.1f", $1 * 1000}'; }
ratio() { echo "$1 / $2" | bc -l | awk '{printf "%.2f", $1}'; }
median() { tr ',' '\n' | sort -g | awk '{v[NR]=$1} END {printf "%.1f", NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
g() { git -c user.name=b -c user.email=b@b "$@"; }
# Status 1 is git's "nothing to commit".
git_commit() { ( cd "$1" && g add -A && { g commit -q -m "$2" || [ $? = 1 ]; } ); }
timed() { sync; t=$(now); "$@" >/dev/null; elapsed "$t" "$(now)"; }
line() { echo "$1: ours $2 ms, git $3 ms, ratio $(ratio "$2" "$3")"; }

# program_version <install root> <library> <title>: starts the program
# there, asks for a version of the book as the page does and prints how long
# that request took (ms), then ends the program with SIGTERM and waits for it.
program_version() {
  PYTHONPATH="$BENCH" python3 - "$@" <<'PY'
import sys, time
from program import Program
root, library, title = sys.argv[1], sys.argv[2], sys.argv[3]
p = Program(root, env={"DOCUMENTS_DIR": library})
try:
    p.ready(400)
    t0 = time.perf_counter()
    status, body = p.post_json("/api/versions", {"path": "Роман", "title": title})
    took = (time.perf_counter() - t0) * 1000
    if status not in (200, 409): sys.exit("version: %d %s" % (status, body[:200]))
    print("%.1f" % took)
finally:
    try:
        p.stop(60)
    except SystemExit as e:
        print(e, file=sys.stderr)
PY
}

# make_book <folder> <files>: 100 files a part, ~10 KB each.
make_book() {
  python3 - "$1/Роман" "$2" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
words = ("тишина дорога ветер окно память письмо голос утро вечер река город сад дом свет тень "
         "зима лето дождь снег поле лес берег мост улица книга слово время сердце рука взгляд").split()
for n in range(count):
    folder = os.path.join(root, "Часть %03d" % (n // 100))
    os.makedirs(folder, exist_ok=True)
    text, size = [], 0
    while size < 10000:
        line = " ".join(random.choice(words) for _ in range(12)).capitalize() + ".\n"
        text.append(line)
        size += len(line.encode())
    with open(os.path.join(folder, "Глава %03d.md" % (n % 100)), "w", encoding="utf-8") as out:
        out.write("".join(text))
PY
}

# change.sh <book copy> <k> <tag>: appends a line to k chapters spread evenly
# over the book (the same chapters in every copy).
cat >"$WORK/change.sh" <<'SH'
files=$(find "$1/Роман" -type f | LC_ALL=C sort)
total=$(echo "$files" | wc -l)
[ "$2" -gt 0 ] || exit 0
echo "$files" | awk -v k="$2" -v n="$total" 'NR % int(n / k) == 1 || n / k < 2 { if (c++ < k) print }' |
  while IFS= read -r f; do echo "Новая строка $3." >>"$f"; done
SH
change() { sh "$WORK/change.sh" "$@"; }

for size in $SIZES; do
  B="$WORK/$size"
  make_book "$B/src" "$size"
  echo "book of $size files, $(du -sm "$B/src/Роман" | cut -f1) MB:"
  for r in $(seq $RUNS); do cp -a "$B/src" "$B/ours$r"; cp -a "$B/src" "$B/git$r"; done
  sleep 3  # let every copy's last change settle, as a writer's files have

  # Cold full snapshot: each run on copies nobody has versioned yet. The
  # first copies stay for the cases below.
  ours="" gits=""
  for r in $(seq $RUNS); do
    if [ "$CASES" = cold ] && [ "$r" != 1 ]; then rm -rf "$B/ours$r" "$B/git$r"; continue; fi
    ours="$ours,$(timed "$BIN" "$B/ours$r" "Роман" "Первая")"
    gits="$gits,$(timed sh -c "cd '$B/git$r' && git init -q && git -c user.name=b -c user.email=b@b add -A && git -c user.name=b -c user.email=b@b commit -q -m first")"
    [ "$r" = 1 ] || rm -rf "$B/ours$r" "$B/git$r"
  done
  full_ours=$(echo "${ours#,}" | median) full_git=$(echo "${gits#,}" | median)

  # Cold k=1: a freshly started program per version. The program that saved
  # the book last ended as a writer's does, so the next one starts from what
  # that end left.
  # The stat cache that bench_versions' own close wrote is not one the program
  # left: a writer's library has what the program's ends wrote, so the first
  # run through the program starts without one.
  mkdir -p "$B/app"
  cp "$PROGRAM" "$B/app/quorvel.editor"
  rm -f "$B/ours1/.git/quorvel-cache.json"
  program_version "$B/app" "$B/ours1" "Начало" >/dev/null
  ours="" gits=""
  for r in $(seq $RUNS); do
    change "$B/ours1" 1 "c$r"; change "$B/git1" 1 "c$r"
    sync
    ours="$ours,$(program_version "$B/app" "$B/ours1" "Холодная $r")"
    gits="$gits,$(timed git_commit "$B/git1" "cold $r")"
  done
  cold_ours=$(echo "${ours#,}" | median) cold_git=$(echo "${gits#,}" | median)
  if [ "$CASES" = cold ]; then
    line "cold k=1" "$cold_ours" "$cold_git"
    continue
  fi

  # Warm: one process saves a version first (not counted), then RUNS versions
  # for each k, each after its change (synced like the copies git commits).
  args=""
  for k in 0 1 100; do
    for r in $(seq $RUNS); do args="$args|sh '$WORK/change.sh' '$B/ours1' $k w$k$r; sync|Тёплая $k $r"; done
  done
  # The pairs go to the program as separate arguments.
  out=$(printf '%s' "${args#|}" | tr '|' '\0' | xargs -0 "$BIN" "$B/ours1" "Роман" "Разогрев")
  next=$(echo "$out" | sed -n 's/.*next_ms=\([0-9.,]*\).*/\1/p')
  i=0
  for k in 0 1 100; do
    part=$(echo "$next" | tr ',' '\n' | sed -n "$((i + 1)),$((i + RUNS))p" | paste -sd,)
    i=$((i + RUNS))
    gits=""
    for r in $(seq $RUNS); do
      change "$B/git1" "$k" "w$k$r"
      gits="$gits,$(timed git_commit "$B/git1" "warm $k $r")"
    done
    line "warm k=$k" "$(echo "$part" | median)" "$(echo "${gits#,}" | median)"
  done
  line "cold k=1" "$cold_ours" "$cold_git"
  line "cold full snapshot" "$full_ours" "$full_git"
  LAST="$B"
done

[ "$CASES" = cold ] && exit 0

# The status and history cases below use the largest book's first copies.
cat >"$WORK/change10.sh" <<SH
sh '$WORK/change.sh' "\$1" 10 status
SH

# --- change status and history listing -----------------------------------
# Change status of the saved book with 0 and then 10 changed files against
# `git status --porcelain` on the git copy; then listing a history of 1,000
# versions against `git log --first-parent` of the same branch.
STATUS="$BUILD/bench_status"
[ -x "$STATUS" ] || { echo "build $STATUS first (cmake --build $BUILD --target bench_status)" >&2; exit 1; }
git_status() { git -C "$1" status --porcelain; }
sleep 3
for round in 0 10; do
  if [ "$round" = 10 ]; then
    sh "$WORK/change10.sh" "$LAST/ours1"
    sh "$WORK/change10.sh" "$LAST/git1"
    sleep 3
  fi
  out=$("$STATUS" status "$LAST/ours1" "$RUNS")
  cold=$(echo "$out" | sed -n 's/.*cold_ms=\([0-9.]*\).*/\1/p')
  warm=$(echo "$out" | sed -n 's/.*warm_ms=\([0-9.]*\).*/\1/p')
  git_status "$LAST/git1" >/dev/null
  # Interleaved, both as processes.
  po="" pg=""
  for _ in $(seq "$RUNS"); do
    po="$po,$(timed "$STATUS" status "$LAST/ours1" 0)"
    pg="$pg,$(timed git_status "$LAST/git1")"
  done
  po=$(echo "${po#,}" | median) gs=$(echo "${pg#,}" | median)
  echo "status, $round changed files, both as processes: ours $po ms, git status $gs ms, ratio $(ratio "$po" "$gs")"
  echo "status, $round changed files, ours in the running program (store open) against git's process: ours $warm ms (first call of a fresh open $cold ms; $out), git status $gs ms, ratio $(ratio "$warm" "$gs") (target <= 0.50)"
done

mkdir -p "$WORK/hist/Хроника"
echo "Первая строка." >"$WORK/hist/Хроника/a.md"
"$BIN" "$WORK/hist" "Хроника" "Версия 1" >/dev/null
REF=$("$STATUS" ref "Хроника")
git --git-dir="$WORK/hist/.git" log -1 --format=%B "$REF" >"$WORK/msg1"
python3 - "$REF" "$WORK/msg1" >"$WORK/stream" <<'PY'
import sys
ref, first = sys.argv[1], open(sys.argv[2], encoding="utf-8").read()
trailers = first.split("\n\n", 1)[1]
out = []
for i in range(2, 1001):
    msg = ("Версия %d\n\n" % i + trailers).encode()
    body = ("Строка %d.\n" % i).encode()
    out.append(b"commit %s\ncommitter Quorvel Editor <editor@quorvel.invalid> %d +0300\ndata %d\n%s" %
               (ref.encode(), 1700000000 + i, len(msg), msg))
    if i == 2:
        out.append(b"from %s^0\n" % ref.encode())
    out.append(b"M 100644 inline a.md\ndata %d\n%s\n" % (len(body), body))
sys.stdout.buffer.write(b"".join(out))
PY
git --git-dir="$WORK/hist/.git" fast-import --quiet <"$WORK/stream"
out=$("$STATUS" history "$WORK/hist" "Хроника" "$RUNS")
list=$(echo "$out" | sed -n 's/.*list_ms=\([0-9.]*\).*/\1/p')
git_log() { git --git-dir="$WORK/hist/.git" log --first-parent --format='%H %ct %s' "$REF"; }
po="" pg=""
for _ in $(seq "$RUNS"); do
  po="$po,$(timed "$STATUS" history "$WORK/hist" "Хроника" 0)"
  pg="$pg,$(timed git_log)"
done
po=$(echo "${po#,}" | median) gl=$(echo "${pg#,}" | median)
echo "history of 1,000 versions, both as processes: ours $po ms, git log --first-parent $gl ms, ratio $(ratio "$po" "$gl")"
echo "history of 1,000 versions, ours in the running program (store open) against git's process: ours $list ms ($out), git log --first-parent $gl ms, ratio $(ratio "$list" "$gl")"
