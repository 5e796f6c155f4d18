#!/usr/bin/env bash
# Builds the libraries of the Windows (MinGW-w64) build once, from Debian's
# source packages, into a cache folder outside the source tree:
#   OpenSSL (static libcrypto, libssl), zlib, nghttp2 (static library only),
#   libcurl (OpenSSL backend, HTTP/2, no system CA path or bundle), GLFW,
#   Dear ImGui (core, GLFW and OpenGL 3 backends), GoogleTest (from
#   /usr/src/googletest).
# Each library is built once per pinned version (stamp files); a second run
# only checks. The cache: $QUENWOLD_WINDEPS (default ~/.cache/quenwold-windeps);
# cmake/mingw-w64.cmake finds the libraries under its prefix/ folder.
#
# The versions are those of the stable suite; when Debian moves on, set
# QUENWOLD_<NAME>_VERSION (e.g. QUENWOLD_OPENSSL_VERSION) or update the pins.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${QUENWOLD_WINDEPS:-$HOME/.cache/quenwold-windeps}
PREFIX=$CACHE/prefix
SRC=$CACHE/src
STAMPS=$CACHE/stamps
JOBS=$(nproc)
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
HOST=x86_64-w64-mingw32
export QUENWOLD_WINDEPS=$CACHE

OPENSSL_VERSION=${QUENWOLD_OPENSSL_VERSION:-3.0.20-1~deb12u2}
ZLIB_VERSION=${QUENWOLD_ZLIB_VERSION:-1:1.2.13.dfsg-1}
NGHTTP2_VERSION=${QUENWOLD_NGHTTP2_VERSION:-1.52.0-1+deb12u3}
CURL_VERSION=${QUENWOLD_CURL_VERSION:-7.88.1-10+deb12u15}
GLFW_VERSION=${QUENWOLD_GLFW_VERSION:-3.3.8-1}
IMGUI_VERSION=${QUENWOLD_IMGUI_VERSION:-1.86+ds-1}

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

log() { printf 'windows-deps: %s\n' "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}

# --- host tools ---------------------------------------------------------------

APT_UPDATED=
apt_update_once() {
    if [ -z "$APT_UPDATED" ]; then
        $SUDO apt-get update -qq
        APT_UPDATED=1
    fi
}

ensure_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing ${missing[*]}"
        apt_update_once
        $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

ensure_packages g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev cmake ninja-build make perl \
    pkg-config googletest xz-utils ca-certificates

# --- sources ------------------------------------------------------------------

SUITE=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$SUITE" ] || die "cannot tell the Debian suite from /etc/os-release"

has_deb_src() {
    grep -rqsE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/ &&
        apt-cache showsrc "$1" 2>/dev/null | grep -q '^Version:'
}

# The URI of the configured binary entry for the suite, so the source entry
# uses the same mirror.
suite_uri() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk -v suite="$SUITE" '
          BEGIN { RS = ""; FS = "\n" }
          {
            types = ""; uris = ""; suites = "";
            for (i = 1; i <= NF; i++) {
              if ($i ~ /^Types:/) types = $i;
              if ($i ~ /^URIs:/) uris = $i;
              if ($i ~ /^Suites:/) suites = $i;
            }
            if (types ~ /[ \t]deb([ \t]|$)/ && (suites " ") ~ ("[ \t]" suite "[ \t]")) {
              sub(/^URIs:[ \t]*/, "", uris); split(uris, u, /[ \t]+/); print u[1]; exit
            }
          }' "$f"
    done | head -n1
    if [ -f /etc/apt/sources.list ]; then
        awk -v suite="$SUITE" '$1 == "deb" && $0 ~ (" " suite " ") { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
            /etc/apt/sources.list
    fi
}

ensure_deb_src() {
    if has_deb_src openssl; then return; fi
    local uri
    uri=$(suite_uri | head -n1)
    uri=${uri:-http://deb.debian.org/debian}
    log "adding deb-src entries for $SUITE ($uri)"
    $SUDO tee /etc/apt/sources.list.d/quenwold-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: $uri
Suites: $SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    APT_UPDATED=
    apt_update_once
    has_deb_src openssl || die "no source packages are reachable for $SUITE even after adding deb-src entries"
}

# fetch <source package> <pinned version>: unpacks into $SRC/<pkg>-<version>
# and prints that folder.
fetch() {
    local pkg=$1 version=$2 dir=$SRC/$1-$2
    if [ -f "$dir/.unpacked" ]; then
        echo "$dir"
        return
    fi
    local available
    available=$(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | tr '\n' ' ')
    if ! printf ' %s ' "$available" | grep -qF " $version "; then
        die "$pkg $version is not available from the $SUITE sources (available: ${available:-none}); set QUENWOLD_$(echo "$pkg" | tr 'a-z0-9' 'A-Z0-9' | sed 's/GLFW3/GLFW/')_VERSION or update the pin in $0"
    fi
    rm -rf "$dir" "$SRC/dl-$pkg"
    mkdir -p "$SRC/dl-$pkg"
    log "fetching $pkg $version"
    # By version, so that only the stable suite's files are asked for (a plain
    # `apt-get source` may pick a security-suite version whose files are gone).
    (cd "$SRC/dl-$pkg" && apt-get source -qq "$pkg=$version" >&2) ||
        die "apt-get source $pkg=$version failed"
    local unpacked
    unpacked=$(find "$SRC/dl-$pkg" -mindepth 1 -maxdepth 1 -type d | head -n1)
    [ -n "$unpacked" ] || die "apt-get source $pkg=$version left no source folder"
    mv "$unpacked" "$dir"
    rm -rf "$SRC/dl-$pkg"
    touch "$dir/.unpacked"
    echo "$dir"
}

done_stamp() { [ -f "$STAMPS/$1" ]; }
mark_done() { touch "$STAMPS/$1"; }

cmake_build() { # <source dir> <build dir> <cmake args...>
    local src=$1 build=$2
    shift 2
    rm -rf "$build"
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DQUENWOLD_WINDEPS_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@" >&2
    cmake --build "$build" -j "$JOBS" >&2
    cmake --install "$build" >&2
}

# --- builds -------------------------------------------------------------------

build_openssl() {
    local stamp=openssl-$OPENSSL_VERSION
    done_stamp "$stamp" && return
    local dir
    dir=$(fetch openssl "$OPENSSL_VERSION")
    log "building OpenSSL"
    (
        cd "$dir"
        make distclean >/dev/null 2>&1 || true
        ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$HOST- \
            --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl"
        make -j "$JOBS" build_libs
        make install_dev
    ) >&2
    mark_done "$stamp"
}

# zlib, for the gzip bodies the client accepts. Only its static library is
# installed, as libz.a: the DLL import library of its own CMake build must not
# be found, the launcher links statically.
build_zlib() {
    local stamp=zlib-$ZLIB_VERSION
    done_stamp "$stamp" && return
    local dir build=$CACHE/build/zlib
    dir=$(fetch zlib "$ZLIB_VERSION")
    log "building zlib"
    (
        rm -rf "$build"
        cmake -S "$dir" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
            -DQUENWOLD_WINDEPS_PREFIX="$PREFIX"
        cmake --build "$build" -j "$JOBS" --target zlibstatic
        mkdir -p "$PREFIX/lib" "$PREFIX/include"
        cp "$build/libzlibstatic.a" "$PREFIX/lib/libz.a"
        cp "$dir/zlib.h" "$build/zconf.h" "$PREFIX/include/"
    ) >&2
    mark_done "$stamp"
}

# nghttp2, for HTTP/2 in libcurl (several files at once over one connection).
# Only the library: its own CMake would also build and install the programs,
# their documentation and service files. Consumers of the static library must
# define NGHTTP2_STATICLIB, or its header declares every function dllimport.
# Its clock is GetTickCount64: with winpthreads' clock_gettime found as well,
# this version compiles a call to a fallback it leaves out.
build_nghttp2() {
    local stamp=nghttp2-$NGHTTP2_VERSION
    done_stamp "$stamp" && return
    local dir build=$CACHE/build/nghttp2
    dir=$(fetch nghttp2 "$NGHTTP2_VERSION")
    log "building nghttp2"
    (
        rm -rf "$build"
        cmake -S "$dir" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_INSTALL_PREFIX="$PREFIX" -DQUENWOLD_WINDEPS_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
            -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
            -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
            -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON -DHAVE_CLOCK_GETTIME=OFF -DCMAKE_CROSSCOMPILING_EMULATOR=
        cmake --build "$build" -j "$JOBS" --target nghttp2_static
        cmake --install "$build/lib"
        sed -i 's|^Cflags: .*|& -DNGHTTP2_STATICLIB|' "$PREFIX/lib/pkgconfig/libnghttp2.pc"
    ) >&2
    [ -f "$PREFIX/lib/libnghttp2.a" ] || die "nghttp2 installed no static library"
    mark_done "$stamp"
}

# The stamp names what libcurl is built with, so that adding or moving one of
# its libraries rebuilds it.
curl_stamp() { echo "curl-$CURL_VERSION-zlib-nghttp2-$NGHTTP2_VERSION"; }

build_curl() {
    local stamp
    stamp=$(curl_stamp)
    done_stamp "$stamp" && return
    local dir
    dir=$(fetch curl "$CURL_VERSION")
    log "building libcurl"
    # Only the roots the launcher hands over count: no CA bundle or path of the
    # system, no fallback to OpenSSL's default store.
    cmake_build "$dir" "$CACHE/build/curl" \
        -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF \
        -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
        -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF \
        -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$PREFIX/include" -DNGHTTP2_LIBRARY="$PREFIX/lib/libnghttp2.a" \
        -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
        -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$PREFIX/include" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" \
        -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DCURL_USE_LIBPSL=OFF \
        -DCMAKE_CROSSCOMPILING_EMULATOR=
    mark_done "$stamp"
}

build_glfw() {
    local stamp=glfw-$GLFW_VERSION
    done_stamp "$stamp" && return
    local dir
    dir=$(fetch glfw3 "$GLFW_VERSION")
    log "building GLFW"
    cmake_build "$dir" "$CACHE/build/glfw" \
        -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF -DGLFW_INSTALL=ON
    mark_done "$stamp"
}

build_imgui() {
    local stamp=imgui-$IMGUI_VERSION
    done_stamp "$stamp" && return
    local dir
    dir=$(fetch imgui "$IMGUI_VERSION")
    log "building Dear ImGui"
    # Debian builds the library with its own Makefile against the system's stb;
    # Windows has neither, so a small CMake project builds the parts we use with
    # ImGui's bundled stb, installed in Debian's layout (include/imgui, imgui.pc).
    local proj=$CACHE/build/imgui-project
    rm -rf "$proj"
    mkdir -p "$proj"
    cat >"$proj/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(imgui VERSION 1.86 LANGUAGES CXX)
find_package(glfw3 3.3 CONFIG REQUIRED)
set(I "$dir")
add_library(imgui STATIC \${I}/imgui.cpp \${I}/imgui_draw.cpp \${I}/imgui_tables.cpp \${I}/imgui_widgets.cpp
  \${I}/imgui_demo.cpp \${I}/misc/cpp/imgui_stdlib.cpp
  \${I}/backends/imgui_impl_glfw.cpp \${I}/backends/imgui_impl_opengl3.cpp)
target_include_directories(imgui PRIVATE \${I})
target_link_libraries(imgui PRIVATE glfw)
install(TARGETS imgui ARCHIVE DESTINATION lib)
install(FILES \${I}/imgui.h \${I}/imconfig.h \${I}/imgui_internal.h \${I}/imstb_rectpack.h
  \${I}/imstb_textedit.h \${I}/imstb_truetype.h \${I}/misc/cpp/imgui_stdlib.h DESTINATION include/imgui)
install(FILES \${I}/backends/imgui_impl_glfw.h \${I}/backends/imgui_impl_opengl3.h
  \${I}/backends/imgui_impl_opengl3_loader.h DESTINATION include/imgui/backends)
EOF
    cmake_build "$proj" "$CACHE/build/imgui"
    mkdir -p "$PREFIX/lib/pkgconfig"
    cat >"$PREFIX/lib/pkgconfig/imgui.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include/imgui

Name: imgui
Description: Dear ImGui (core, GLFW and OpenGL 3 backends), built for Windows
Version: 1.86
Libs: -L\${libdir} -limgui
Cflags: -I\${includedir}
EOF
    mark_done "$stamp"
}

build_googletest() {
    local version
    version=$(dpkg-query -W -f='${Version}' googletest)
    local stamp=googletest-$version
    done_stamp "$stamp" && return
    log "building GoogleTest $version"
    # Win32 threads inside GoogleTest, as its headers assume on MinGW.
    cmake_build /usr/src/googletest "$CACHE/build/googletest" -Dgtest_disable_pthreads=ON -DINSTALL_GTEST=ON
    mark_done "$stamp"
}

mkdir -p "$PREFIX" "$SRC" "$STAMPS"
all_stamps=("openssl-$OPENSSL_VERSION" "zlib-$ZLIB_VERSION" "nghttp2-$NGHTTP2_VERSION" "$(curl_stamp)"
    "glfw-$GLFW_VERSION" "imgui-$IMGUI_VERSION")
need_sources=
for s in "${all_stamps[@]}"; do done_stamp "$s" || need_sources=1; done
[ -z "$need_sources" ] || ensure_deb_src

start=$SECONDS
build_openssl
build_zlib
build_nghttp2
build_curl
build_glfw
build_imgui
build_googletest
log "ready in $PREFIX ($((SECONDS - start)) s)"
