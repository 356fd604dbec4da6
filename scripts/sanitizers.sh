#!/usr/bin/env bash
# The C++ tests under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer, built in a folder of their own and run through
# CTest. The first fault ends its process. Every instrumented process, also a
# program a test starts and whose output the test never shows, writes its
# reports into a file of its own under the build folder; the run fails when
# any is left, and prints them.
#   scripts/sanitizers.sh [BUILD_DIR] [JOBS] [CTEST_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-sanitizers}
jobs=${2:-$(nproc)}

cmake --preset sanitizers -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target quorvel_tests

reports="$(realpath "$build")/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"

rc=0
(cd "$build" && ctest -j "$jobs" --output-on-failure "${@:3}") || rc=$?
shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "=== $f"
    cat "$f"
  done >&2
  echo "sanitizers: ${#found[@]} report(s) above" >&2
  rc=1
fi
exit "$rc"
