#!/usr/bin/env bash
# Keystroke-to-screen latency and open time in long documents (30 KB, 300 KB,
# 1.5 MB), in headless Chromium against the real program:
#   bench/typing.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
[ -x "$BUILD/quorvel.editor" ] || { echo "build $BUILD/quorvel.editor first" >&2; exit 1; }
source scripts/program-under-test.sh
start_program "$BUILD/quorvel.editor"
TMPDIR="$root/tmp" QUORVEL_E2E_URL="$url" QUORVEL_E2E_ROOT="$root" node bench/typing.mjs
