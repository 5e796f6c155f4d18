#!/usr/bin/env bash
# Every test of the project, under AddressSanitizer and UndefinedBehaviorSanitizer:
# unit tests, end-to-end tests against a loopback HTTPS server and nginx under
# Xvfb; the unit tests once more under ThreadSanitizer; short fuzzing runs, and
# the Windows build's tests under Wine.
# Usage: scripts/test.sh [--quick]   (--quick skips fuzzing and Windows)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

if [ $quick -eq 1 ]; then scripts/deps.sh test; else scripts/deps.sh test windows; fi

jobs=$(nproc)
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
# Only the unit tests: they drive the helper threads and the worker directly,
# and a second build of everything would double the time for little more.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

if [ $quick -eq 0 ]; then
  scripts/fuzz.sh 5
  scripts/windows-test.sh
fi
echo "All tests passed."
