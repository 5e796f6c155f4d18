// The bench passes its server's address and roots on the command line.
#include "settings.hpp"

namespace quenwold::settings {
const std::string_view update_base_url = "";
const std::string_view manifest_key = "";
const std::string_view ca_bundle = "";
const std::uint64_t min_serial = 0;
const bool trust_verified_files = false;
const bool offline_play = false;
const unsigned full_check_days = 7;
const std::string_view product = "quenwold";
const std::string_view game_name = "Quenwold";
const std::string_view game_executable = "quenwold.exe";
}  // namespace quenwold::settings
