#!/usr/bin/env bash
# Builds the libraries of the Windows (MinGW-w64) build once, from Debian's
# source packages, into a cache folder outside the source tree:
#   OpenSSL (static libcrypto, libssl), zlib, nghttp2 (static library only),
#   libcurl (OpenSSL backend, HTTP/2, no system CA path or bundle), GLFW,
#   Dear ImGui (core, GLFW and OpenGL 3 backends), zstd (static library, for
#   the publisher's chunks), GoogleTest (from /usr/src/googletest).
# Each library is built once per pinned version (stamp files, which hold the
# Debian revision built); a second run only checks. The cache:
# $QUENWOLD_WINDEPS (default ~/.cache/quenwold-windeps); cmake/mingw-w64.cmake
# finds the libraries under its prefix/ folder.
#
# Nothing of the build machine reaches the programs that link these: source
# file names (assertions, OpenSSL's allocation macros in libcurl) are written
# relative to the cache, and OpenSSL names no folder it could search on a
# player's machine (see build_openssl).
#
# The pins are upstream versions of the stable suite: each build takes the
# newest Debian revision of its pin that the archive has (debian-source.sh).
# When Debian moves to another upstream version, set QUENWOLD_<NAME>_VERSION
# (e.g. QUENWOLD_OPENSSL_VERSION) or update the pins.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${QUENWOLD_WINDEPS:-$HOME/.cache/quenwold-windeps}
PREFIX=$CACHE/prefix
SRC=$CACHE/src
STAMPS=$CACHE/stamps
JOBS=${QUENWOLD_JOBS:-$(nproc)}
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
HOST=x86_64-w64-mingw32
export QUENWOLD_WINDEPS=$CACHE

OPENSSL_VERSION=${QUENWOLD_OPENSSL_VERSION:-3.0.20}
ZLIB_VERSION=${QUENWOLD_ZLIB_VERSION:-1:1.2.13.dfsg}
NGHTTP2_VERSION=${QUENWOLD_NGHTTP2_VERSION:-1.52.0}
GLFW_VERSION=${QUENWOLD_GLFW_VERSION:-3.3.8}
IMGUI_VERSION=${QUENWOLD_IMGUI_VERSION:-1.86+ds}
ZSTD_VERSION=${QUENWOLD_LIBZSTD_VERSION:-1.5.4+dfsg2}
# libcurl's pin is in debian-source.sh, shared with the Linux build.

LOG_NAME=windows-deps
. "$ROOT/scripts/debian-source.sh"
# A full version given for a pin stands for its upstream version.
for pin in OPENSSL_VERSION ZLIB_VERSION NGHTTP2_VERSION GLFW_VERSION IMGUI_VERSION CURL_VERSION ZSTD_VERSION; do
    printf -v "$pin" '%s' "$(upstream_of "${!pin}")"
done

ensure_packages g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev cmake ninja-build make perl \
    pkg-config googletest xz-utils ca-certificates

# For every compile: the cache's path, as the compiler writes file names into
# objects, mapped to nothing.
MAP_PATHS="-ffile-prefix-map=$CACHE/="
real_cache=$(cd "$CACHE" 2>/dev/null && pwd -P || true)
if [ -n "$real_cache" ] && [ "$real_cache" != "$CACHE" ]; then MAP_PATHS="$MAP_PATHS -ffile-prefix-map=$real_cache/="; fi
# Stamps of what is built with it, so that an older cache builds again.
MAPPED=paths-mapped

cmake_build() { # <source dir> <build dir> <cmake args...>
    local src=$1 build=$2
    shift 2
    rm -rf "$build"
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DQUENWOLD_WINDEPS_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
        -DCMAKE_C_FLAGS="$MAP_PATHS" -DCMAKE_CXX_FLAGS="$MAP_PATHS" "$@" >&2
    cmake --build "$build" -j "$JOBS" >&2
    cmake --install "$build" >&2
}

# --- builds -------------------------------------------------------------------

# OpenSSL reads no configuration file unless told to (no-autoload-config, and
# libcurl is built not to ask), and loads no engine or provider module from a
# file at all (no-dso). Its folders are still compiled in, and a path of this
# machine such as /home/... is, on Windows, a folder on the current drive that
# any user may create: they get a value that names no folder (Windows allows
# no "<" in a name). Built in its own source tree, with relative file names.
OPENSSL_NOWHERE="<none>"
openssl_stamp() { echo "openssl-$OPENSSL_VERSION-no-autoload-config-no-dso-folders-none"; }

build_openssl() {
    local stamp
    stamp=$(openssl_stamp)
    done_stamp "$stamp" && return
    local dir
    dir=$(fetch openssl "$OPENSSL_VERSION")
    log "building OpenSSL"
    local folders=(OPENSSLDIR="$OPENSSL_NOWHERE" ENGINESDIR="$OPENSSL_NOWHERE" MODULESDIR="$OPENSSL_NOWHERE")
    (
        cd "$dir"
        make distclean >/dev/null 2>&1 || true
        ./Configure mingw64 no-shared no-tests no-autoload-config no-dso --cross-compile-prefix=$HOST- \
            --prefix="$PREFIX" --libdir=lib
        make -j "$JOBS" build_libs "${folders[@]}"
        make install_dev "${folders[@]}"
    ) >&2
    mark_done "$stamp" "openssl $(fetched_version openssl "$dir")"
}

# zlib, for the gzip bodies the client accepts. Only its static library is
# installed, as libz.a: the DLL import library of its own CMake build must not
# be found, the launcher links statically.
build_zlib() {
    local stamp=zlib-$ZLIB_VERSION-$MAPPED
    done_stamp "$stamp" && return
    local dir build=$CACHE/build/zlib
    dir=$(fetch zlib "$ZLIB_VERSION")
    log "building zlib"
    (
        rm -rf "$build"
        cmake -S "$dir" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
            -DQUENWOLD_WINDEPS_PREFIX="$PREFIX" -DCMAKE_C_FLAGS="$MAP_PATHS"
        cmake --build "$build" -j "$JOBS" --target zlibstatic
        mkdir -p "$PREFIX/lib" "$PREFIX/include"
        cp "$build/libzlibstatic.a" "$PREFIX/lib/libz.a"
        cp "$dir/zlib.h" "$build/zconf.h" "$PREFIX/include/"
    ) >&2
    mark_done "$stamp" "zlib $(fetched_version zlib "$dir")"
}

# zstd, which compresses the chunks quenwold-publish stores. Only the static
# library and its pkg-config file; single-threaded, as each chunk is
# compressed on a thread of the publisher's own.
build_zstd() {
    local stamp=zstd-$ZSTD_VERSION-$MAPPED
    done_stamp "$stamp" && return
    local dir build=$CACHE/build/zstd
    dir=$(fetch libzstd "$ZSTD_VERSION")
    log "building zstd"
    (
        rm -rf "$build"
        cmake -S "$dir/build/cmake" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
            -DQUENWOLD_WINDEPS_PREFIX="$PREFIX" -DCMAKE_C_FLAGS="$MAP_PATHS" -DZSTD_BUILD_PROGRAMS=OFF \
            -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF \
            -DZSTD_LEGACY_SUPPORT=OFF
        cmake --build "$build" -j "$JOBS"
        cmake --install "$build"
    ) >&2
    [ -f "$PREFIX/lib/libzstd.a" ] && [ -f "$PREFIX/lib/pkgconfig/libzstd.pc" ] ||
        die "zstd installed no static library or pkg-config file"
    mark_done "$stamp" "zstd $(fetched_version libzstd "$dir")"
}

# nghttp2, for HTTP/2 in libcurl (several files at once over one connection).
# Only the library: its own CMake would also build and install the programs,
# their documentation and service files. Consumers of the static library must
# define NGHTTP2_STATICLIB, or its header declares every function dllimport.
# Its clock is GetTickCount64: with winpthreads' clock_gettime found as well,
# this version compiles a call to a fallback it leaves out.
build_nghttp2() {
    local stamp=nghttp2-$NGHTTP2_VERSION-$MAPPED
    done_stamp "$stamp" && return
    local dir build=$CACHE/build/nghttp2
    dir=$(fetch nghttp2 "$NGHTTP2_VERSION")
    log "building nghttp2"
    (
        rm -rf "$build"
        cmake -S "$dir" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_INSTALL_PREFIX="$PREFIX" -DQUENWOLD_WINDEPS_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
            -DCMAKE_C_FLAGS="$MAP_PATHS" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
            -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
            -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON -DHAVE_CLOCK_GETTIME=OFF -DCMAKE_CROSSCOMPILING_EMULATOR=
        cmake --build "$build" -j "$JOBS" --target nghttp2_static
        cmake --install "$build/lib"
        sed -i 's|^Cflags: .*|& -DNGHTTP2_STATICLIB|' "$PREFIX/lib/pkgconfig/libnghttp2.pc"
    ) >&2
    [ -f "$PREFIX/lib/libnghttp2.a" ] || die "nghttp2 installed no static library"
    mark_done "$stamp" "nghttp2 $(fetched_version nghttp2 "$dir")"
}

# The stamp names what libcurl is built with, so that adding or moving one of
# its libraries rebuilds it.
curl_stamp() { echo "curl-$CURL_VERSION-zlib-nghttp2-$NGHTTP2_VERSION-$(openssl_stamp)-no-config-$MAPPED"; }

build_curl() {
    local stamp
    stamp=$(curl_stamp)
    done_stamp "$stamp" && return
    local dir
    dir=$(fetch curl "$CURL_VERSION")
    log "building libcurl"
    # Only the roots the launcher hands over count: no CA bundle or path of the
    # system, no fallback to OpenSSL's default store, and no OpenSSL
    # configuration read at start.
    cmake_build "$dir" "$CACHE/build/curl" \
        -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF \
        -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
        -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF \
        -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$PREFIX/include" -DNGHTTP2_LIBRARY="$PREFIX/lib/libnghttp2.a" \
        -DCMAKE_C_FLAGS="$MAP_PATHS -DNGHTTP2_STATICLIB" \
        -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$PREFIX/include" -DZLIB_LIBRARY="$PREFIX/lib/libz.a" \
        -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DCURL_USE_LIBPSL=OFF \
        -DCMAKE_CROSSCOMPILING_EMULATOR=
    mark_done "$stamp" "curl $(fetched_version curl "$dir")"
}

build_glfw() {
    local stamp=glfw-$GLFW_VERSION-$MAPPED
    done_stamp "$stamp" && return
    local dir
    dir=$(fetch glfw3 "$GLFW_VERSION")
    log "building GLFW"
    cmake_build "$dir" "$CACHE/build/glfw" \
        -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF -DGLFW_INSTALL=ON
    mark_done "$stamp" "glfw3 $(fetched_version glfw3 "$dir")"
}

# Names the backends built, as curl_stamp names libcurl's libraries.
imgui_stamp() { echo "imgui-$IMGUI_VERSION-glfw-opengl3-$MAPPED"; }

build_imgui() {
    local stamp
    stamp=$(imgui_stamp)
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
    mark_done "$stamp" "imgui $(fetched_version imgui "$dir")"
}

build_googletest() {
    local version
    version=$(dpkg-query -W -f='${Version}' googletest)
    local stamp=googletest-$version
    done_stamp "$stamp" && return
    log "building GoogleTest $version"
    # Win32 threads inside GoogleTest, as its headers assume on MinGW.
    cmake_build /usr/src/googletest "$CACHE/build/googletest" -Dgtest_disable_pthreads=ON -DINSTALL_GTEST=ON
    mark_done "$stamp" "googletest $version (/usr/src/googletest)"
}

mkdir -p "$PREFIX" "$SRC" "$STAMPS"
all_stamps=("$(openssl_stamp)" "zlib-$ZLIB_VERSION-$MAPPED" "nghttp2-$NGHTTP2_VERSION-$MAPPED" "$(curl_stamp)"
    "glfw-$GLFW_VERSION-$MAPPED" "$(imgui_stamp)" "zstd-$ZSTD_VERSION-$MAPPED")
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
build_zstd
build_googletest
log "ready in $PREFIX ($((SECONDS - start)) s)"
