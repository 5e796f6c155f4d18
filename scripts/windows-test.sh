#!/usr/bin/env bash
# The Windows build's tests: builds the mingw preset and the installers,
# signed with the test PKI's throw-away code-signing certificate, then runs
# the platform and install unit tests, the signing checks, the check that no
# shipped program names a build path or an OpenSSL folder, the launcher.exe
# end-to-end test and last Quenwold-Setup.exe (install, update, upgrade and
# uninstall) under Wine, in a fresh Wine prefix that is removed afterwards.
# Ends with "N passed, N failed".
# Usage: scripts/windows-test.sh [--unit]   (--unit skips the end-to-end tests)
set -euo pipefail
cd "$(dirname "$0")/.."

e2e=1
[ "${1:-}" = "--unit" ] && e2e=0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
missing=()
for pkg in wine wine64 xvfb xauth python3 openssl osslsigncode nsis xdotool imagemagick nginx; do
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
build=build/mingw
# The certificate is made by the build itself (tests/fixtures), before anything is signed.
export QUENWOLD_SIGN_PKCS12=$PWD/$build/pki/codesign.p12
export QUENWOLD_SIGN_PASSWORD_FILE=$PWD/$build/pki/codesign-password.txt
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$(nproc)"
# The installers are not part of the default build.
cmake --build --preset mingw -j "$(nproc)" --target setup windows_e2e_setup windows_e2e_setup_next
built=$SECONDS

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
run_gtest install_faults "$build/install/install_fault_tests.exe"
run_gtest launcher "$build/launcher/launcher_tests.exe"

# Cases of a script that prints "PASS name" and "FAIL name: why".
run_cases() { # <name> <command>...
    local name=$1 log=$out/$1.log status=0 p f
    shift
    echo "windows-test: $name"
    timeout 900 "$@" >"$log" 2>&1 || status=$?
    cat "$log"
    p=$(grep -c '^PASS ' "$log" || true)
    f=$(grep -c '^FAIL ' "$log" || true)
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    passed=$((passed + p)) failed=$((failed + f))
}
run_cases signing python3 tests/windows/test_signing.py "$build/tests/windows/signing.json"
# No shipped program names a folder of this machine or one OpenSSL would search.
run_cases build-paths python3 tests/check_build_paths.py "@$build/tests/windows/build_paths.args"
units_done=$SECONDS

run_e2e() { # <name> <script> <config>
    # A Wine process started without a display before (the unit tests, or the
    # test before, whose Xvfb is gone) keeps the prefix's desktop process;
    # windows can only be made by one that starts under this test's Xvfb.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    run_cases "$1" python3 "$2" "$3"
}

if [ $e2e -eq 1 ]; then
    run_e2e launcher.exe tests/windows/test_launcher.py "$build/tests/windows/e2e.json"
    # Installs into the prefix's own folders, so after the test above, which does not.
    run_e2e Quenwold-Setup.exe tests/windows/test_setup.py "$build/tests/windows/setup.json"
fi
end=$SECONDS

echo "windows-test: times: dependencies $((deps_done - start)) s, build $((built - deps_done)) s," \
    "unit tests and signing $((units_done - built)) s, end to end $((end - units_done)) s"
echo "windows: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
