#!/usr/bin/env bash
# Page tests: each lane starts the real program in a temporary install root
# of its own with no window, then drives the page with headless Chromium.
# Lanes run at once (frontend/e2e/lanes.mjs hands out the test files; the
# number of lanes follows the cores, or QUORVEL_E2E_LANES). At the end of a
# lane its program is ended and the run fails if anything the lane or its
# browser started is left.
#   scripts/e2e.sh BIN [WORD...]   the files whose names contain one of the words
#   scripts/e2e.sh --lane BIN      one lane: file names on standard input
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${1:-}" ] || { echo "usage: scripts/e2e.sh BIN [WORD...]" >&2; exit 2; }
if [ "$1" != "--lane" ]; then
  bin=$(realpath "$1")
  # Screenshots and the last durations stay with the build's outputs, next
  # to the tested binary.
  export QUORVEL_E2E_ARTIFACTS="$(dirname "$bin")/e2e-artifacts"
  cd frontend
  exec node e2e/lanes.mjs "$bin" "${@:2}"
fi

source scripts/program-under-test.sh
bin=$(realpath "$2")
start_program "$bin"
cd frontend
TMPDIR="$root/tmp" QUORVEL_E2E_URL="$url" QUORVEL_E2E_ROOT="$root" QUORVEL_E2E_BIN="$bin" \
  QUORVEL_E2E_ARTIFACTS="${QUORVEL_E2E_ARTIFACTS:-$(dirname "$bin")/e2e-artifacts}" \
  node e2e/run.mjs --lane
