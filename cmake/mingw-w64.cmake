# Cross build for 64-bit Windows with MinGW-w64 (POSIX thread model, so that
# std::thread and std::mutex work). Linked statically: no MinGW DLL is needed.
#
# The libraries come from scripts/windows-deps.sh, which installs them under
# $QUENWOLD_WINDEPS/prefix (default ~/.cache/quenwold-windeps/prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

if(NOT QUENWOLD_WINDEPS_PREFIX)
  if(DEFINED ENV{QUENWOLD_WINDEPS} AND NOT "$ENV{QUENWOLD_WINDEPS}" STREQUAL "")
    set(QUENWOLD_WINDEPS_PREFIX "$ENV{QUENWOLD_WINDEPS}/prefix")
  else()
    set(QUENWOLD_WINDEPS_PREFIX "$ENV{HOME}/.cache/quenwold-windeps/prefix")
  endif()
endif()
set(QUENWOLD_WINDEPS_PREFIX "${QUENWOLD_WINDEPS_PREFIX}" CACHE PATH
    "Where scripts/windows-deps.sh installed the Windows libraries")
# try_compile projects get a fresh cache; hand the prefix down to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENWOLD_WINDEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${QUENWOLD_WINDEPS_PREFIX}")
set(CMAKE_PREFIX_PATH "${QUENWOLD_WINDEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${QUENWOLD_WINDEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Static OpenSSL needs its Windows system libraries on the link line.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${QUENWOLD_WINDEPS_PREFIX}")
# Static libcurl's own needs (CURL_STATICLIB, OpenSSL, zlib, nghttp2, ws2_32,
# crypt32, bcrypt) come with CURL::libcurl from the CMake package its build
# installs, which FindCURL prefers; nothing to list here.

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
