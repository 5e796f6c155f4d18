#!/usr/bin/env bash
# curl.exe for the Wine bench: the same curl source, OpenSSL, nghttp2 and zlib
# that scripts/windows-deps.sh builds libcurl from, with the command line tool,
# in a build folder of its own (the dependency cache is left as it is).
# Usage: bench/windows-curl.sh BUILD_DIR   (prints the path of curl.exe)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:?usage: windows-curl.sh BUILD_DIR}
"$ROOT/scripts/windows-deps.sh" >&2
CACHE=${QUENWOLD_WINDEPS:-$HOME/.cache/quenwold-windeps}
PREFIX=$CACHE/prefix
LOG_NAME=windows-curl
SRC=$CACHE/src STAMPS=$CACHE/stamps
. "$ROOT/scripts/debian-source.sh"
# The folder is named after the Debian revision unpacked: the newest there.
src=$(for d in "$SRC/curl-$CURL_VERSION" "$SRC/curl-$CURL_VERSION"-*; do [ ! -d "$d" ] || echo "$d"; done | sort -V | tail -n1)
[ -n "$src" ] || die "no curl $CURL_VERSION source in $SRC (scripts/windows-deps.sh unpacks it)"
version=$(basename "$src")
exe=$BUILD/src/curl.exe
if [ ! -f "$exe" ] || [ "$(cat "$BUILD/version" 2>/dev/null)" != "$version" ]; then
    log "building curl.exe from $src"
    rm -rf "$BUILD"
    cmake -S "$src" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DQUENWOLD_WINDEPS_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
        -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF \
        -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
        -DBUILD_CURL_EXE=ON -DBUILD_TESTING=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF \
        -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$PREFIX/include" -DNGHTTP2_LIBRARY="$PREFIX/lib/libnghttp2.a" \
        -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
        -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$PREFIX/include" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" \
        -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DCURL_USE_LIBPSL=OFF \
        -DCMAKE_EXE_LINKER_FLAGS="-static" -DCMAKE_CROSSCOMPILING_EMULATOR= >&2
    cmake --build "$BUILD" -j "${QUENWOLD_BENCH_JOBS:-4}" --target curl >&2
    echo "$version" >"$BUILD/version"
fi
[ -f "$exe" ] || die "the build made no $exe"
echo "$exe"
