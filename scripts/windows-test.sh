#!/usr/bin/env bash
# The Windows build's tests: builds the mingw preset, then runs the platform
# and install unit tests and the launcher.exe end-to-end test under Wine, in a
# fresh Wine prefix that is removed afterwards. Ends with "N passed, N failed".
# Usage: scripts/windows-test.sh [--unit]   (--unit skips the end-to-end test)
set -euo pipefail
cd "$(dirname "$0")/.."

e2e=1
[ "${1:-}" = "--unit" ] && e2e=0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
missing=()
for pkg in wine wine64 xvfb xauth python3 openssl xdotool imagemagick; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "windows-test: installing ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

start=$SECONDS
scripts/windows-deps.sh
deps_done=$SECONDS
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$(nproc)"
built=$SECONDS

build=build/mingw
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/quenwold-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
out=$(mktemp -d "${TMPDIR:-/tmp}/quenwold-windows-test.XXXXXX")
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX" "$out"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1

passed=0 failed=0 skipped=0
# Tests to leave out for a run, as a GoogleTest filter (none by default).
exclude=${QUENWOLD_WINDOWS_EXCLUDE-}

run_gtest() { # <name> <exe>
    local name=$1 exe=$2 filter=*${exclude:+-$exclude}
    local log=$out/$name.log status=0
    echo "windows-test: $name"
    timeout 600 wine "$exe" --gtest_filter="$filter" >"$log" 2>&1 || status=$?
    local p f s
    p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -n1)
    f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below.*/\1/p' "$log" | tail -n1)
    s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below.*/\1/p' "$log" | tail -n1)
    p=${p:-0} f=${f:-0} s=${s:-0}
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then
        f=1  # crashed or hung: the run itself failed
        echo "windows-test: $name ended with status $status before its summary"
    fi
    if [ "$f" -ne 0 ]; then
        grep -E '^\[  FAILED  \]|Failure$' -A6 "$log" | head -n 120 || true
        tail -n 20 "$log"
    fi
    echo "windows-test: $name: $p passed, $f failed, $s skipped"
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
}

run_gtest platform "$build/platform/platform_tests.exe"
run_gtest install "$build/install/install_tests.exe"
run_gtest launcher "$build/launcher/launcher_tests.exe"
units_done=$SECONDS

if [ $e2e -eq 1 ]; then
    echo "windows-test: launcher.exe end to end"
    # The prefix's desktop process was started without a display by the unit
    # tests; windows can only be made by one that starts under Xvfb's.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    e2e_log=$out/e2e.log
    status=0
    timeout 900 python3 tests/windows/test_launcher.py "$build/tests/windows/e2e.json" >"$e2e_log" 2>&1 || status=$?
    cat "$e2e_log"
    p=$(grep -c '^PASS ' "$e2e_log" || true)
    f=$(grep -c '^FAIL ' "$e2e_log" || true)
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    passed=$((passed + p)) failed=$((failed + f))
fi
end=$SECONDS

echo "windows-test: times: dependencies $((deps_done - start)) s, build $((built - deps_done)) s," \
    "unit tests $((units_done - built)) s, end to end $((end - units_done)) s"
echo "windows: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
