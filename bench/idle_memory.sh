#!/bin/sh
# The memory an idle program keeps after the automatic repack of a store
# with a 200 MB pack: resident memory of a process holding the store open,
# before a forced housekeeping run (on a thread of its own, as the
# maintenance loop runs it) and after it. Medians of 5 runs, each on a fresh
# copy of the store.
#   bench/idle_memory.sh [build folder]
set -eu
BUILD=${1:-build}
BIN="$BUILD/bench_prune"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target bench_prune)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

median() { sort -n | sed -n 3p; }

"$BIN" big "$WORK/big" 200
pack_mb=$(du -sm "$WORK/big/.git/objects/pack" | cut -f1)
: >"$WORK/before"; : >"$WORK/after"
for i in 1 2 3 4 5; do
  rm -rf "$WORK/run"; cp -a "$WORK/big" "$WORK/run"
  "$BIN" idle-rss "$WORK/run" 2>/dev/null >"$WORK/one"
  cut -d' ' -f1 "$WORK/one" >>"$WORK/before"
  cut -d' ' -f2 "$WORK/one" >>"$WORK/after"
done
echo "idle RSS after repack of ${pack_mb} MB store: ours $(median <"$WORK/after") MB (before it $(median <"$WORK/before") MB)"
