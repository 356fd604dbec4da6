#!/bin/sh
# Pruning and housekeeping against `git gc --prune=now` on an identical copy
# of the store: the prune of a 5,000-version history to its newest 1,000, and
# the repack of a packed store grown by 1,000 versions. Medians of 3 runs,
# each on a fresh copy.
#   bench/prune.sh [build folder]
set -eu
BUILD=${1:-build}
BIN="$BUILD/bench_prune"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target bench_prune)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

median() { sort -n | sed -n 2p; }
now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l | awk '{printf "%.1f", $1 * 1000}'; }
gitgc() { t=$(now); git --git-dir="$1/.git" gc --quiet --prune=now; elapsed "$t" "$(now)"; }
line() { awk -v c="$1" -v o="$2" -v g="$3" 'BEGIN { printf "%s: ours %.1f ms, git %.1f ms, ratio %.2f\n", c, o, g, o / g }'; }

"$BIN" grow "$WORK/big" 5000
: >"$WORK/o"; : >"$WORK/g"
for i in 1 2 3; do
  rm -rf "$WORK/run"; cp -a "$WORK/big" "$WORK/run"
  "$BIN" prune "$WORK/run" 1000 >>"$WORK/o"
  rm -rf "$WORK/run"; cp -a "$WORK/big" "$WORK/run"
  gitgc "$WORK/run" >>"$WORK/g"; echo >>"$WORK/g"
done
line "prune of 5,000 versions to 1,000" "$(median <"$WORK/o")" "$(median <"$WORK/g")"

# A packed store, then 1,000 more versions as loose objects.
"$BIN" housekeeping "$WORK/big" >/dev/null
"$BIN" grow "$WORK/big" 1000
: >"$WORK/o"; : >"$WORK/g"
for i in 1 2 3; do
  rm -rf "$WORK/run"; cp -a "$WORK/big" "$WORK/run"
  "$BIN" housekeeping "$WORK/run" >>"$WORK/o"
  ours_kib=$(du -sk "$WORK/run/.git/objects" | cut -f1)
  rm -rf "$WORK/run"; cp -a "$WORK/big" "$WORK/run"
  gitgc "$WORK/run" >>"$WORK/g"; echo >>"$WORK/g"
  git_kib=$(du -sk "$WORK/run/.git/objects" | cut -f1)
done
line "repack of a store grown by 1,000 versions" "$(median <"$WORK/o")" "$(median <"$WORK/g")"
echo "objects after the repack: ours $ours_kib KiB, git $git_kib KiB"
