#!/bin/sh
# Peak memory with a large file in a book: a chapter and one file of SIZE MB
# of incompressible bytes (a video or a scan), against git on an identical
# copy. Per size, one line per step, each the median of RUNS runs on fresh
# copies, ours and git interleaved, the copies synced before each step:
#   save         the first version            git add -A && git commit
#   second save  after 1 MB of the file changed  the same
#   repack       compacting the store          git repack -a -d
#   restore      the first version, from the packed blob
#                                              git checkout HEAD~1 -- .
# "idle" is the peak of our process that opens the store and does nothing.
# Then the time of a restore over a changed file, from a store not yet
# compacted (loose objects on both sides): the first version over the
# second, in a fresh process (open, restore, close), against
# git checkout HEAD~1 -- . The file was saved a while before, as when a
# writer restores a while after saving, and then touched right before the
# restore ("changed just now": the stat cache cannot vouch for it, the store
# holds its bytes).
# Last, the time of restoring a book of 300 chapters in which one chapter
# differs from the version restored (saved 3 s before, in a fresh process),
# against git checkout HEAD~1 -- . on a copy; sizes "" runs only this case.
#   bench/bigfile.sh [build folder] [sizes in MB]   (default "100 300")
set -eu
BUILD=${1:-build}
SIZES=${2-100 300}
RUNS=${RUNS:-5}
BIN="$BUILD/bench_bigfile"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target bench_bigfile)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-big-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

median() { tr ',' '\n' | sort -g | awk '{v[NR]=$1} END {printf "%.1f", NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ratio() { echo "$1 / $2" | bc -l | awk '{printf "%.2f", $1}'; }
# peak_mb <command...>: the peak resident memory of the command (and of the
# largest process it waited for), in MB; the command must succeed.
peak_mb() {
  /usr/bin/time -f "%M" -o "$WORK/rss" "$@" >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
  awk '{printf "%.1f", $1 / 1024}' "$WORK/rss"
}
now() { date +%s.%N; }
elapsed_ms() { echo "$2 - $1" | bc -l | awk '{printf "%.1f", $1 * 1000}'; }
timed() { t=$(now); "$@" >/dev/null; elapsed_ms "$t" "$(now)"; }
g() { git -c user.name=b -c user.email=b@b "$@"; }
change_big() {  # rewrites 1 MB in the middle of the large file
  dd if=/dev/urandom of="$1/Книга/video.bin" bs=1M count=1 seek=$(($2 / 2)) conv=notrunc status=none
}

for size in $SIZES; do
  S="$WORK/src$size"
  mkdir -p "$S/Книга"
  printf 'Глава первая.\nТекст главы.\n' >"$S/Книга/Глава 1.md"
  head -c "${size}M" /dev/urandom >"$S/Книга/video.bin"
  idle="" save_o="" save_g="" second_o="" second_g="" repack_o="" repack_g="" restore_o="" restore_g=""
  for r in $(seq "$RUNS"); do
    O="$WORK/o$size-$r" G="$WORK/g$size-$r"
    cp -a "$S" "$O"; cp -a "$S" "$G"; (cd "$G" && git init -q)
    sync
    save_o="$save_o,$(peak_mb "$BIN" save "$O" "Книга" "Первая")"
    save_g="$save_g,$(peak_mb sh -c "cd '$G' && git -c user.name=b -c user.email=b@b add -A && git -c user.name=b -c user.email=b@b commit -q -m first")"
    idle="$idle,$(peak_mb "$BIN" idle "$O")"
    change_big "$O" "$size"; change_big "$G" "$size"
    sync
    second_o="$second_o,$(peak_mb "$BIN" save "$O" "Книга" "Вторая")"
    second_g="$second_g,$(peak_mb sh -c "cd '$G' && git -c user.name=b -c user.email=b@b add -A && git -c user.name=b -c user.email=b@b commit -q -m second")"
    sync
    repack_o="$repack_o,$(peak_mb "$BIN" repack "$O")"
    repack_g="$repack_g,$(peak_mb sh -c "cd '$G' && git repack -q -a -d")"
    sync
    restore_o="$restore_o,$(peak_mb "$BIN" restore "$O" "Книга" 2)"
    restore_g="$restore_g,$(peak_mb sh -c "cd '$G' && git checkout -q HEAD~1 -- .")"
    cmp -s "$O/Книга/video.bin" "$S/Книга/video.bin" || { echo "restore of $size MB gave other bytes" >&2; exit 1; }
    (cd "$O" && git fsck --no-progress >/dev/null 2>&1) || { echo "git fsck fails on our store" >&2; exit 1; }
    rm -rf "$O" "$G"
  done
  i=$(echo "${idle#,}" | median)
  for step in save second repack restore; do
    eval "o=\${${step}_o#,} gv=\${${step}_g#,}"
    om=$(echo "$o" | median) gm=$(echo "$gv" | median)
    label=$step
    [ "$step" = second ] && label="second save"
    echo "$label, $size MB file: ours $om MB, git $gm MB, ratio $(ratio "$om" "$gm") (ours idle $i MB, target <= idle + 100)"
  done

  # restore_case <label> aged|fresh: the file as saved 3 s before, or
  # touched right before the restore (the same bytes, a fresh time)
  restore_case() {
    ours="" gits=""
    for r in $(seq "$RUNS"); do
      O="$WORK/o$size-$r" G="$WORK/g$size-$r"
      cp -a "$S" "$O"; cp -a "$S" "$G"; (cd "$G" && git init -q)
      "$BIN" save "$O" "Книга" "Первая" >/dev/null
      (cd "$G" && g add -A && g commit -q -m first)
      change_big "$O" "$size"; change_big "$G" "$size"
      "$BIN" save "$O" "Книга" "Вторая" >/dev/null
      (cd "$G" && g add -A && g commit -q -m second)
      sync
      if [ "$2" = fresh ]; then touch "$O/Книга/video.bin"; else sleep 3; fi
      ours="$ours,$(timed "$BIN" restore "$O" "Книга" 2)"
      sync
      gits="$gits,$(timed sh -c "cd '$G' && git checkout -q HEAD~1 -- .")"
      cmp -s "$O/Книга/video.bin" "$S/Книга/video.bin" || { echo "restore of $size MB gave other bytes" >&2; exit 1; }
      rm -rf "$O" "$G"
    done
    om=$(echo "${ours#,}" | median) gm=$(echo "${gits#,}" | median)
    echo "$1: ours $om ms, git $gm ms, ratio $(ratio "$om" "$gm")"
  }
  restore_case "restore changed $size MB file" aged
  restore_case "restore $size MB file changed just now" fresh
done

B="$WORK/book300"
mkdir -p "$B/Книга"
for i in $(seq 300); do printf 'Глава %d.\nТекст главы %d.\n' "$i" "$i" >"$B/Книга/Глава $i.md"; done
ours="" gits=""
for r in $(seq "$RUNS"); do
  O="$WORK/b300o-$r" G="$WORK/b300g-$r"
  cp -a "$B" "$O"; cp -a "$B" "$G"; (cd "$G" && git init -q)
  "$BIN" save "$O" "Книга" "Первая" >/dev/null
  (cd "$G" && g add -A && g commit -q -m first)
  echo "Правка." >>"$O/Книга/Глава 150.md"; echo "Правка." >>"$G/Книга/Глава 150.md"
  "$BIN" save "$O" "Книга" "Вторая" >/dev/null
  (cd "$G" && g add -A && g commit -q -m second)
  sleep 3
  sync
  ours="$ours,$(timed "$BIN" restore "$O" "Книга" 2)"
  sync
  gits="$gits,$(timed sh -c "cd '$G' && git checkout -q HEAD~1 -- .")"
  diff -r "$O/Книга" "$B/Книга" >/dev/null || { echo "restore of the 300-chapter book gave other files" >&2; exit 1; }
  rm -rf "$O" "$G"
done
om=$(echo "${ours#,}" | median) gm=$(echo "${gits#,}" | median)
echo "restore 300-chapter book, 1 chapter differs: ours $om ms, git $gm ms, ratio $(ratio "$om" "$gm")"
