#!/bin/sh
# Versions of a generated book of 10,000 files (~100 MB of Russian text)
# against `git add -A && git commit` on an identical copy: the first version,
# then a version after 10 changed files. Prints the times and their ratios.
#   bench/versions.sh [build folder]
set -eu
BUILD=${1:-build}
BIN="$BUILD/bench_versions"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target bench_versions)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK/ours/Роман" <<'PY'
import os, random, sys
root = sys.argv[1]
random.seed(7)
words = ("тишина дорога ветер окно память письмо голос утро вечер река город сад дом свет тень "
         "зима лето дождь снег поле лес берег мост улица книга слово время сердце рука взгляд").split()
for d in range(100):
    folder = os.path.join(root, "Часть %03d" % d)
    os.makedirs(folder, exist_ok=True)
    for f in range(100):
        text, size = [], 0
        while size < 10000:
            line = " ".join(random.choice(words) for _ in range(12)).capitalize() + ".\n"
            text.append(line)
            size += len(line.encode())
        with open(os.path.join(folder, "Глава %03d.md" % f), "w", encoding="utf-8") as out:
            out.write("".join(text))
PY
cp -a "$WORK/ours" "$WORK/git"
cp -a "$WORK/ours" "$WORK/warm"
echo "book: $(find "$WORK/ours/Роман" -type f | wc -l) files, $(du -sm "$WORK/ours/Роман" | cut -f1) MB"
sleep 3  # let every file age past the stat cache's two-second window

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l | awk '{printf "%.1f", $1 * 1000}'; }

t=$(now); "$BIN" "$WORK/ours" "Роман" "Первая" >"$WORK/o1"; ours1=$(elapsed "$t" "$(now)")
t=$(now)
( cd "$WORK/git" && git init -q && git -c user.name=b -c user.email=b@b add -A &&
  git -c user.name=b -c user.email=b@b commit -qm first )
git1=$(elapsed "$t" "$(now)")

# Appends a line to 10 chapters spread over the book in folder $1.
cat >"$WORK/change.sh" <<'SH'
for i in 0 11 22 33 44 55 66 77 88 99; do
  n=$(printf %03d "$i")
  echo "Новая строка главы $i." >>"$1/Роман/Часть $n/Глава $n.md"
done
SH
sh "$WORK/change.sh" "$WORK/ours"
sh "$WORK/change.sh" "$WORK/git"

t=$(now); "$BIN" "$WORK/ours" "Роман" "Вторая" >"$WORK/o2"; ours2=$(elapsed "$t" "$(now)")
t=$(now)
( cd "$WORK/git" && git -c user.name=b -c user.email=b@b add -A && git -c user.name=b -c user.email=b@b commit -qm second )
git2=$(elapsed "$t" "$(now)")

# The running program keeps its store open between versions: both versions
# in one process, the second timed alone.
"$BIN" "$WORK/warm" "Роман" "Первая" "sh '$WORK/change.sh' '$WORK/warm'" "Вторая" >"$WORK/o3"
warm2=$(sed -n 's/.*second_create_ms=\([0-9.]*\).*/\1/p' "$WORK/o3")

echo "first version:  ours ${ours1} ms ($(cat "$WORK/o1")), git ${git1} ms, ratio $(echo "$ours1 / $git1" | bc -l | awk '{printf "%.2f", $1}')"
echo "second version: ours ${ours2} ms ($(cat "$WORK/o2")), git ${git2} ms, ratio $(echo "$ours2 / $git2" | bc -l | awk '{printf "%.2f", $1}') (a process per version)"
echo "second version, store kept open: ours ${warm2} ms, git ${git2} ms, ratio $(echo "$warm2 / $git2" | bc -l | awk '{printf "%.2f", $1}') (target <= 0.50)"

# --- change status and history listing -----------------------------------
# Change status of the saved book with 0 and then 10 changed files against
# `git status --porcelain` on the git copy; then listing a history of 1,000
# versions against `git log --first-parent` of the same branch.
STATUS="$BUILD/bench_status"
[ -x "$STATUS" ] || { echo "build $STATUS first (cmake --build $BUILD --target bench_status)" >&2; exit 1; }
best_of() {  # best_of <runs> <command...>: the fastest run in ms
  runs=$1; shift; best=""
  for _ in $(seq "$runs"); do
    t=$(now); "$@" >/dev/null; e=$(elapsed "$t" "$(now)")
    if [ -z "$best" ] || [ "$(echo "$e < $best" | bc -l)" = 1 ]; then best=$e; fi
  done
  echo "$best"
}
ratio() { echo "$1 / $2" | bc -l | awk '{printf "%.2f", $1}'; }
git_status() { git -C "$1" status --porcelain; }
sleep 3
for round in 0 10; do
  if [ "$round" = 10 ]; then
    sh "$WORK/change.sh" "$WORK/ours"
    sh "$WORK/change.sh" "$WORK/git"
    sleep 3
  fi
  out=$("$STATUS" status "$WORK/ours" 5)
  cold=$(echo "$out" | sed -n 's/.*cold_ms=\([0-9.]*\).*/\1/p')
  warm=$(echo "$out" | sed -n 's/.*warm_ms=\([0-9.]*\).*/\1/p')
  git_status "$WORK/git" >/dev/null
  gs=$(best_of 6 git_status "$WORK/git")
  echo "status, $round changed files: ours ${warm} ms (store open; ${cold} ms on a fresh open; $out), git status ${gs} ms, ratio $(ratio "$warm" "$gs") (target <= 0.50)"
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
out=$("$STATUS" history "$WORK/hist" "Хроника" 5)
list=$(echo "$out" | sed -n 's/.*list_ms=\([0-9.]*\).*/\1/p')
git_log() { git --git-dir="$WORK/hist/.git" log --first-parent --format='%H %ct %s' "$REF"; }
gl=$(best_of 6 git_log)
echo "history of 1,000 versions: ours ${list} ms ($out), git log --first-parent ${gl} ms, ratio $(ratio "$list" "$gl")"
