# Writes the launcher's build settings as C++ source. The CA bundle is embedded
# as bytes so the launcher trusts exactly these roots and nothing on the machine.
# The texts come in hexadecimal (BASE_URL_HEX, MANIFEST_KEY_HEX, PRODUCT_HEX, CHANNEL_HEX,
# PLAYER_CHANNELS_HEX, GAME_NAME_HEX,
# GAME_EXECUTABLE_HEX), so that no
# character of theirs is read by a shell or as a CMake list on the way, and go
# out escaped. MANIFEST_KEY_FILE, when given, holds the key instead (made at
# build time, as the tests do).

# A C++ string literal of the bytes given in hexadecimal: letters, digits and a
# few marks as they are, every other byte as a three-digit octal escape, so
# that no quote, backslash, line break or "??" can end or change the literal.
function(quenwold_cxx_string hex out)
  set(literal "\"")
  string(LENGTH "${hex}" length)
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR value "0x${byte}")
    set(char "")
    if(value GREATER 32 AND value LESS 127)
      string(ASCII ${value} char)
    endif()
    if(char MATCHES "^[A-Za-z0-9/:.,_~%+=@-]$")
      string(APPEND literal "${char}")
    else()
      math(EXPR high "${value} / 64")
      math(EXPR middle "(${value} / 8) % 8")
      math(EXPR low "${value} % 8")
      string(APPEND literal "\\${high}${middle}${low}")
    endif()
    math(EXPR at "${at} + 2")
  endwhile()
  set(${out} "${literal}\"" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/check_settings.cmake)
quenwold_check_min_serial(${TARGET} "${MIN_SERIAL}")
if(MANIFEST_KEY_FILE)
  file(READ "${MANIFEST_KEY_FILE}" manifest_key)
  string(STRIP "${manifest_key}" manifest_key)
  quenwold_check_manifest_key(${TARGET} "${manifest_key}" "")
  string(HEX "${manifest_key}" MANIFEST_KEY_HEX)
endif()
quenwold_cxx_string("${BASE_URL_HEX}" base_url)
quenwold_cxx_string("${MANIFEST_KEY_HEX}" manifest_key)
quenwold_cxx_string("${PRODUCT_HEX}" product)
quenwold_cxx_string("${CHANNEL_HEX}" channel)
quenwold_cxx_string("${PLAYER_CHANNELS_HEX}" player_channels)
quenwold_cxx_string("${GAME_NAME_HEX}" game_name)
quenwold_cxx_string("${GAME_EXECUTABLE_HEX}" game_executable)
if(NOT TRUST_VERIFIED_FILES MATCHES "^(true|false)$" OR NOT FULL_CHECK_DAYS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "${TARGET}: TRUST_VERIFIED_FILES must be true or false and FULL_CHECK_DAYS a number of days")
endif()
if("${OFFLINE_PLAY}" STREQUAL "")
  set(OFFLINE_PLAY false)
elseif(NOT OFFLINE_PLAY MATCHES "^(true|false)$")
  message(FATAL_ERROR "${TARGET}: OFFLINE_PLAY must be true or false")
endif()

file(READ "${CA_BUNDLE}" ca_hex HEX)
string(LENGTH "${ca_hex}" ca_hex_length)
math(EXPR ca_length "${ca_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," ca_bytes "${ca_hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated at build time; do not edit.
#include \"settings.hpp\"

namespace quenwold::settings {
namespace {
const unsigned char ca_bundle_bytes[] = {${ca_bytes} 0};
}
const std::string_view update_base_url = ${base_url};
const std::string_view manifest_key = ${manifest_key};
const std::string_view ca_bundle{reinterpret_cast<const char*>(ca_bundle_bytes), ${ca_length}};
const std::uint64_t min_serial = ${MIN_SERIAL}u;
const bool trust_verified_files = ${TRUST_VERIFIED_FILES};
const unsigned full_check_days = ${FULL_CHECK_DAYS}u;
const bool offline_play = ${OFFLINE_PLAY};
const std::string_view product = ${product};
const std::string_view channel = ${channel};
const std::string_view player_channels = ${player_channels};
const std::string_view game_name = ${game_name};
const std::string_view game_executable = ${game_executable};
}  // namespace quenwold::settings
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
