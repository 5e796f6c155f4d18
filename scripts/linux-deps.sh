#!/usr/bin/env bash
# Builds the launcher's libcurl for this machine once, from Debian's curl
# source package (the version the Windows build uses), into a cache folder
# outside the source tree: a static library with HTTP, HTTPS (the system's
# OpenSSL), HTTP/2 (nghttp2) and gzip (zlib), and nothing else.
#
# Why not Debian's libcurl4-openssl: it loads about thirty more libraries
# (LDAP, Kerberos, RTMP, SSH, GnuTLS, IDN, PSL...) that the launcher never
# uses, and loading them and running their initialisers costs more start-up
# time than the window's first frame may take beyond the toolkit's own.
#
# The cache: $QUENWOLD_LINUXDEPS (default ~/.cache/quenwold-linuxdeps); the
# build finds libcurl under its prefix/ folder (QUENWOLD_CURL_PREFIX).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${QUENWOLD_LINUXDEPS:-$HOME/.cache/quenwold-linuxdeps}
PREFIX=$CACHE/prefix
SRC=$CACHE/src
STAMPS=$CACHE/stamps
JOBS=${QUENWOLD_JOBS:-$(nproc)}

LOG_NAME=linux-deps
. "$ROOT/scripts/debian-source.sh"

ensure_packages dpkg-dev cmake ninja-build gcc perl libssl-dev libnghttp2-dev zlib1g-dev ca-certificates

mkdir -p "$PREFIX" "$SRC" "$STAMPS"
# The stamp names the libraries libcurl is built against, as the system has
# them; it holds the curl revision the build is from.
nghttp2=$(dpkg-query -W -f='${Version}' libnghttp2-dev)
openssl=$(dpkg-query -W -f='${Version}' libssl-dev)
stamp="curl-$(upstream_of "$CURL_VERSION")-openssl-$openssl-nghttp2-$nghttp2-paths-mapped"
if done_stamp "$stamp" && [ -f "$PREFIX/lib/libcurl.a" ]; then
    exit 0
fi

ensure_deb_src
dir=$(fetch curl "$CURL_VERSION")
revision=$(fetched_version curl "$dir")
log "building libcurl $revision"
build=$CACHE/build/curl
start=$SECONDS
(
    rm -rf "$build" "$PREFIX"
    # Only the roots the launcher hands over count: no CA bundle or path of the
    # system, no fallback to OpenSSL's default store. Position-independent, as
    # the executables that link it are. The cache's path, as the compiler
    # writes file names into objects (OpenSSL's allocation macros), mapped to
    # nothing. The system's OpenSSL configuration is root's, and is read.
    map_paths="-ffile-prefix-map=$CACHE/="
    real_cache=$(cd "$CACHE" && pwd -P)
    [ "$real_cache" = "$CACHE" ] || map_paths="$map_paths -ffile-prefix-map=$real_cache/="
    cmake -S "$dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DCMAKE_C_FLAGS="$map_paths" \
        -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DCURL_USE_OPENSSL=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
        -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
        -DUSE_LIBRTMP=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
        -DUSE_NGHTTP2=ON -DNGHTTP2_LIBRARY=/usr/lib/"$(gcc -print-multiarch)"/libnghttp2.a
    cmake --build "$build" -j "$JOBS"
    cmake --install "$build"
) >&2
[ -f "$PREFIX/lib/libcurl.a" ] || die "the curl build installed no static library"
rm -rf "$build"
rm -f "$STAMPS"/curl-*
mark_done "$stamp" "curl $revision" "openssl $openssl (libssl-dev)" "nghttp2 $nghttp2 (libnghttp2-dev)"
log "ready in $PREFIX ($((SECONDS - start)) s)"
