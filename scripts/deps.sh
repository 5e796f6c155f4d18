#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those missing;
# with build (and test, bench), then builds the launcher's lean libcurl
# (scripts/linux-deps.sh) once.
# Usage: scripts/deps.sh [build|test|bench|windows]...   (default: build)
set -euo pipefail

build=(g++ cmake ninja-build pkg-config ca-certificates openssl libssl-dev libnghttp2-dev zlib1g-dev dpkg-dev
       libzstd-dev libimgui-dev libstb-dev libglfw3-dev libgl-dev fonts-dejavu-core googletest libgtest-dev
       python3 xvfb xauth xdotool x11-apps imagemagick)
test=(clang libclang-rt-14-dev curl strace nginx zstd)
bench=(python3-matplotlib linux-perf casync)
windows=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev osslsigncode nsis)

wanted=()
curl=0
for set in "${@:-build}"; do
  case "$set" in
    build) wanted+=("${build[@]}"); curl=1 ;;
    test) wanted+=("${build[@]}" "${test[@]}"); curl=1 ;;
    bench) wanted+=("${build[@]}" "${test[@]}" "${bench[@]}"); curl=1 ;;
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
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ $curl -eq 0 ] || "$(dirname "$0")/linux-deps.sh"
