#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those missing.
# Usage: scripts/deps.sh [build|test|bench|windows]...   (default: build)
set -euo pipefail

build=(g++ cmake ninja-build pkg-config ca-certificates openssl libssl-dev libcurl4-openssl-dev
       libimgui-dev libstb-dev libglfw3-dev libgl-dev fonts-dejavu-core googletest libgtest-dev
       python3 xvfb xauth xdotool x11-apps imagemagick)
test=(clang libclang-rt-14-dev curl strace)
bench=(nginx python3-matplotlib linux-perf)
windows=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev nsis)

wanted=()
for set in "${@:-build}"; do
  case "$set" in
    build) wanted+=("${build[@]}") ;;
    test) wanted+=("${build[@]}" "${test[@]}") ;;
    bench) wanted+=("${build[@]}" "${test[@]}" "${bench[@]}") ;;
    windows) wanted+=("${windows[@]}") ;;
    *) echo "deps.sh: unknown package set: $set" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
