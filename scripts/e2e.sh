#!/usr/bin/env bash
# Page tests: starts the real program in a temporary install root with no
# window, then drives the page with headless Chromium. At exit the program is
# ended and the run fails if anything it or the browser started is left.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/program-under-test.sh
bin=$(realpath "$1")
start_program "$bin"
cd frontend
# Screenshots stay with the build's outputs, next to the tested binary.
artifacts="$(dirname "$bin")/e2e-artifacts"
TMPDIR="$root/tmp" QUORVEL_E2E_URL="$url" QUORVEL_E2E_ROOT="$root" QUORVEL_E2E_ARTIFACTS="$artifacts" QUORVEL_E2E_BIN="$bin" \
  node e2e/run.mjs "${@:2}"
