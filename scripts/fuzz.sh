#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the `fuzz` preset) and runs each for
# the given number of seconds, starting from the committed corpus. Any crash,
# hang, leak or sanitizer report fails the run; the input that caused it is
# left in build/fuzz/findings/.
# Usage: scripts/fuzz.sh [seconds]   (default 5; longer runs: scripts/fuzz.sh 600)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-5}
targets=(manifest state)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
  # New inputs go to a working folder; the committed seeds stay as they are.
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  echo "fuzz_$target: ${seconds}s"
  status=0
  build/fuzz/install/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=65536 -dict=install/fuzz/json.dict -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$target-" "$work" "install/fuzz/corpus/$target" \
    >"build/fuzz/$target.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "build/fuzz/$target.log" >&2
    echo "fuzz_$target found a fault (exit status $status); see build/fuzz/findings/" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "build/fuzz/$target.log"
done
echo "Fuzzing found nothing."
