#!/bin/sh
# Peak memory of a push of a book with one large file of SIZE MB of
# incompressible bytes (a video or a scan) over HTTP and over SSH, against
# git push on an identical copy: one line per transport and size, each the
# median of RUNS runs, every push in a process of its own to a fresh empty
# server, ours and git interleaved. "idle" is the peak of our process that
# opens the library and does nothing. The servers are the test ones
# (lighttpd + git http-backend, sshd with an agent) on 127.0.0.1; sshd
# needs root.
#   bench/push_memory.sh [build folder] [sizes in MB]   (default "300")
set -eu
BUILD=${1:-build}
SIZES=${2:-300}
RUNS=${RUNS:-5}
BIN="$BUILD/bench_sync"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target bench_sync)" >&2; exit 1; }
echo "load: $(uptime | sed 's/.*load average/load average/')"
for size in $SIZES; do
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-pushmem-XXXXXX")
  "$BIN" push-memory "$WORK" "$size" "$RUNS" || { rm -rf "$WORK"; exit 1; }
  rm -rf "$WORK"
done
