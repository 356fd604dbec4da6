#!/bin/sh
# Line differences of two 10,000-line texts against `git diff --no-index` on
# the same files: a typical edit of a book, and an adversarial pair (100
# distinct lines repeated 100 times, shuffled differently on each side).
# Prints, per case, the median processor time (user and system) of a whole
# process, ours reading both files and comparing them, git the same files
# (processor time rather than wall time, which a busy machine blurs; the
# wall times follow), the median time of the comparison alone in a running
# process, and peak memory.
#   bench/diff.sh [build folder]
set -eu
BUILD=${1:-build}
BIN="$BUILD/bench_diff"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target bench_diff)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-diff-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK" <<'PY'
import os, random, sys
work = sys.argv[1]
random.seed(11)
words = ("тишина дорога ветер окно память письмо голос утро вечер река город сад дом свет тень "
         "зима лето дождь снег поле лес берег мост улица книга слово время сердце рука взгляд").split()
book = []
for i in range(10000):
    book.append("" if i % 5 == 4 else " ".join(random.choice(words) for _ in range(10)).capitalize() + ".")
edited = list(book)
for _ in range(25):  # a few sentences rewritten, added and removed across the book
    at = random.randrange(len(edited))
    kind = random.randrange(3)
    line = " ".join(random.choice(words) for _ in range(10)).capitalize() + "."
    if kind == 0:
        edited[at] = line
    elif kind == 1:
        edited.insert(at, line)
    else:
        del edited[at]
repeated = ["Повтор номер %d, одна и та же строка." % i for i in range(100)] * 100
old_adv, new_adv = list(repeated), list(repeated)
random.shuffle(old_adv)
random.shuffle(new_adv)
for name, lines in (("typical.old", book), ("typical.new", edited),
                    ("adversarial.old", old_adv), ("adversarial.new", new_adv)):
    with open(os.path.join(work, name), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
PY

ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
mb() { echo "$1" | awk '{printf "%.1f", $1 / 1024}'; }

for case in typical adversarial; do
  old="$WORK/$case.old" new="$WORK/$case.new"
  case $case in
    typical) label="typical edit, 10,000 lines"; target="target < 50 ms" ;;
    *) label="adversarial, 100 lines x 100 shuffled"; target="target < 1000 ms" ;;
  esac
  inproc=$("$BIN" time "$old" "$new" 5)
  ours=$("$BIN" run "$BIN" once "$old" "$new")
  git=$("$BIN" run git diff --no-index --no-color "$old" "$new")
  o=$(field "$ours" cpu_ms) g=$(field "$git" cpu_ms)
  echo "$case ($label): ours $o ms, git $g ms, ratio $(ratio "$o" "$g")" \
    "(processor time of a whole process; wall $(field "$ours" ms) ms against $(field "$git" ms) ms);" \
    "comparison alone $(field "$inproc" ms) ms ($target), $(field "$inproc" hunks) hunks;" \
    "peak memory ours $(mb "$(field "$ours" peak_kb)") MB (comparison $(mb "$(field "$inproc" extra_kb)") MB)," \
    "git $(mb "$(field "$git" peak_kb)") MB"
done
