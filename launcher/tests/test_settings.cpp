// Settings for unit tests of the launcher's code; tests pass their own values
// wherever it matters.
#include "settings.hpp"

namespace quenwold::settings {
const std::string_view update_base_url = "https://127.0.0.1:9/client/";
const std::string_view manifest_key = "";
const std::string_view ca_bundle = "";
const std::uint64_t min_serial = 0;
const bool trust_verified_files = false;
const unsigned full_check_days = 7;
const bool offline_play = false;
const std::string_view product = "quenwold";
const std::string_view channel = "";
const std::string_view player_channels = "";
const std::string_view game_name = "Quenwold";
const std::string_view game_executable = "quenwold.exe";
}  // namespace quenwold::settings
