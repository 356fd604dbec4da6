#!/bin/sh
# Transfers of one book (FILES chapters of ~10 KB, three versions) against
# the git command on synced copies of the same data, ours and git
# interleaved, medians of RUNS runs:
#   push to a folder server, push over HTTP, push over SSH  (vs git push)
#   fetch from a folder server into an empty store          (vs git fetch)
# The servers are the test ones (lighttpd + git http-backend, sshd with an
# agent) on 127.0.0.1; sshd needs root.
#   bench/sync.sh [build folder] [files] [runs] [case]   (default build 2000 5, all cases)
set -eu
BUILD=${1:-build}
FILES=${2:-2000}
RUNS=${3:-5}
BIN="$BUILD/bench_sync"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target bench_sync)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-sync-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
echo "load: $(uptime | sed 's/.*load average/load average/')"
"$BIN" "$WORK" "$FILES" "$RUNS" ${4:+"$4"}
