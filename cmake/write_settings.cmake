# Writes the launcher's build settings as C++ source. The CA bundle is embedded
# as bytes so the launcher trusts exactly these roots and nothing on the machine.
# MANIFEST_KEY_FILE, when given, holds the key (made at build time, as the tests do).
if(MANIFEST_KEY_FILE)
  file(READ "${MANIFEST_KEY_FILE}" MANIFEST_KEY)
  string(STRIP "${MANIFEST_KEY}" MANIFEST_KEY)
  include(${CMAKE_CURRENT_LIST_DIR}/check_settings.cmake)
  quenwold_check_launcher_settings(${TARGET} "${BASE_URL}" "${MANIFEST_KEY}" "")
endif()
file(READ "${CA_BUNDLE}" ca_hex HEX)
string(LENGTH "${ca_hex}" ca_hex_length)
math(EXPR ca_length "${ca_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," ca_bytes "${ca_hex}")
# Texts given as hexadecimal digits, written as C++ escapes byte by byte.
foreach(text GAME_NAME GAME_EXECUTABLE)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" ${text} "${${text}_HEX}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time; do not edit.
#include \"settings.hpp\"

namespace quenwold::settings {
namespace {
const unsigned char ca_bundle_bytes[] = {${ca_bytes} 0};
}
const std::string_view update_base_url = \"${BASE_URL}\";
const std::string_view manifest_key = \"${MANIFEST_KEY}\";
const std::string_view ca_bundle{reinterpret_cast<const char*>(ca_bundle_bytes), ${ca_length}};
const std::uint64_t min_serial = ${MIN_SERIAL}u;
const bool trust_verified_files = ${TRUST_VERIFIED_FILES};
const unsigned full_check_days = ${FULL_CHECK_DAYS}u;
const std::string_view game_name = \"${GAME_NAME}\";
const std::string_view game_executable = \"${GAME_EXECUTABLE}\";
}  // namespace quenwold::settings
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
