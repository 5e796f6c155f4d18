# Authenticode signing of the Windows programs with osslsigncode; optional.
#
#   QUENWOLD_SIGN_PKCS12         PKCS#12 file holding the code-signing certificate and its key
#   QUENWOLD_SIGN_PASSWORD_FILE  file holding that file's password
#   QUENWOLD_SIGN_TIMESTAMP_URL  RFC 3161 time-stamp server (optional)
#
# Each is a cache variable; left empty, the environment variable of the same
# name counts, read at every configure. The password itself never reaches the
# cache, a log or a command line that other users can list: osslsigncode reads
# it from its file.
#
# With a PKCS#12 file and a password file (Windows builds only):
#   quenwold_sign(<target>)  signs the target's file in place after each link
#   QUENWOLD_SIGN_SCRIPT     a program that signs the one file given it in place
#   quenwold_sign_after(<target> <file>...)  for signing files that <target> makes in this build
#   quenwold_signing, quenwold_signing_files  ON, and the PKCS#12 and password files in use
# Without them quenwold_sign does nothing, QUENWOLD_SIGN_SCRIPT is not defined
# and the configure says so once.

set(QUENWOLD_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file for Authenticode signing; empty: the environment variable of that name, else no signing")
set(QUENWOLD_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "File holding the PKCS#12 file's password; empty: the environment variable of that name")
set(QUENWOLD_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamp server for the signatures; empty: the environment variable of that name, else none")

function(quenwold_signing_setting name out)
  set(value "${${name}}")
  if(value STREQUAL "" AND DEFINED ENV{${name}})
    set(value "$ENV{${name}}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A word for sh, in single quotes.
function(quenwold_sh_quote text out)
  string(REPLACE "'" "'\\''" text "${text}")
  set(${out} "'${text}'" PARENT_SCOPE)
endfunction()

unset(QUENWOLD_SIGN_SCRIPT)
set(quenwold_signing OFF)
set(quenwold_signing_stamp ${CMAKE_BINARY_DIR}/signing/settings.txt)
if(WIN32)
  quenwold_signing_setting(QUENWOLD_SIGN_PKCS12 sign_pkcs12)
  quenwold_signing_setting(QUENWOLD_SIGN_PASSWORD_FILE sign_password_file)
  quenwold_signing_setting(QUENWOLD_SIGN_TIMESTAMP_URL sign_timestamp_url)
  if(sign_pkcs12 STREQUAL "")
    message(STATUS "Authenticode signing: off, the Windows programs are not signed (QUENWOLD_SIGN_PKCS12 is not set)")
  elseif(sign_password_file STREQUAL "")
    message(FATAL_ERROR "QUENWOLD_SIGN_PKCS12 is set but QUENWOLD_SIGN_PASSWORD_FILE is not: "
      "give the file that holds the PKCS#12 file's password")
  else()
    find_program(QUENWOLD_OSSLSIGNCODE osslsigncode)
    if(NOT QUENWOLD_OSSLSIGNCODE)
      message(FATAL_ERROR "Authenticode signing needs osslsigncode (Debian package osslsigncode; "
        "scripts/deps.sh windows installs it)")
    endif()
    # The cache holds absolute names already; a relative one from the environment is
    # taken from the build folder, where a rerun of the configure starts too.
    get_filename_component(sign_pkcs12 "${sign_pkcs12}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
    get_filename_component(sign_password_file "${sign_password_file}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
    set(quenwold_signing ON)
    set(stamp_text "pkcs12 ${sign_pkcs12}\npassword file ${sign_password_file}\ntime stamps ${sign_timestamp_url}\n")
    if(sign_timestamp_url STREQUAL "")
      message(STATUS "Authenticode signing: on, with ${sign_pkcs12}, without time stamps")
    else()
      message(STATUS "Authenticode signing: on, with ${sign_pkcs12}, time stamps from ${sign_timestamp_url}")
    endif()

    quenwold_sh_quote("${QUENWOLD_OSSLSIGNCODE}" sh_osslsigncode)
    foreach(name pkcs12 password_file timestamp_url)
      quenwold_sh_quote("${sign_${name}}" sh_${name})
    endforeach()
    set(quenwold_signing_files "${sign_pkcs12}" "${sign_password_file}")
    set(QUENWOLD_SIGN_SCRIPT ${CMAKE_BINARY_DIR}/signing/quenwold-sign)
    # Signed into a file beside it, then renamed over it: a build cut short
    # leaves the unsigned file or the signed one, never half of one.
    file(CONFIGURE OUTPUT ${QUENWOLD_SIGN_SCRIPT} @ONLY CONTENT [[#!/bin/sh
# Signs the one file given, in place, with the build's Authenticode settings.
set -u
if [ $# -ne 1 ]; then
    echo "usage: $0 FILE" >&2
    exit 2
fi
file=$1
signed=$file.signing
url=@sh_timestamp_url@
rm -f "$signed"
if ! output=$(@sh_osslsigncode@ sign -pkcs12 @sh_pkcs12@ -readpass @sh_password_file@ -h sha256 \
        -n Quenwold ${url:+-ts "$url"} -in "$file" -out "$signed" 2>&1); then
    printf '%s\n' "$output" >&2
    echo "quenwold-sign: signing $file failed" >&2
    rm -f "$signed"
    exit 1
fi
mv -f "$signed" "$file"
]])
    file(CHMOD ${QUENWOLD_SIGN_SCRIPT} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endif()
if(NOT quenwold_signing)
  set(stamp_text "unsigned\n")
  file(REMOVE ${CMAKE_BINARY_DIR}/signing/quenwold-sign)  # of an earlier configure that signed
endif()
# What the signed programs depend on: another setting links them again, and signs them or not.
# Written only when it changes, or every configure would link them again.
set(old_stamp_text "")
if(EXISTS ${quenwold_signing_stamp})
  file(READ ${quenwold_signing_stamp} old_stamp_text)
endif()
if(NOT old_stamp_text STREQUAL stamp_text)
  file(WRITE ${quenwold_signing_stamp} "${stamp_text}")
endif()

# quenwold_sign(<target>): the executable target's file is signed after each link.
function(quenwold_sign target)
  if(NOT WIN32)
    return()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${quenwold_signing_stamp})
  if(NOT quenwold_signing)
    return()
  endif()
  # A new certificate signs again too.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${quenwold_signing_files})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${QUENWOLD_SIGN_SCRIPT} $<TARGET_FILE:${target}>
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY QUENWOLD_SIGNED_TARGETS ${target})
endfunction()

# quenwold_sign_after(<target> <file>...): <target> of this build makes these
# files (the tests' throw-away certificate); when signing uses one of them,
# every signing waits for it.
function(quenwold_sign_after target)
  foreach(file IN LISTS ARGN)
    if(quenwold_signing AND file IN_LIST quenwold_signing_files)
      set_property(GLOBAL APPEND PROPERTY QUENWOLD_SIGN_AFTER ${target})
      return()
    endif()
  endforeach()
endfunction()

function(quenwold_order_signing)
  get_property(signed GLOBAL PROPERTY QUENWOLD_SIGNED_TARGETS)
  get_property(after GLOBAL PROPERTY QUENWOLD_SIGN_AFTER)
  if(signed AND after)
    foreach(target IN LISTS signed)
      add_dependencies(${target} ${after})
    endforeach()
  endif()
endfunction()
# Once every target is defined, whichever directory defined it.
cmake_language(DEFER CALL quenwold_order_signing)
