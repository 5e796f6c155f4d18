#pragma once
// The settings fixed when a launcher is built (see quenwold_add_launcher).

#include <cstdint>
#include <string_view>

namespace quenwold::settings {

extern const std::string_view update_base_url;  // ends with "/"
extern const std::string_view manifest_key;     // 64 hexadecimal digits, or empty
extern const std::string_view ca_bundle;        // PEM: the only trusted root certificates
extern const std::uint64_t min_serial;          // the lowest release serial accepted
extern const bool trust_verified_files;         // trust verified.json instead of hashing every start
extern const unsigned full_check_days;          // and yet hash every file at least this often
extern const bool offline_play;                 // Play while the server cannot be reached
extern const std::string_view product;          // the product whose releases it installs
// The channel it installs from, its manifest at {base}{platform}/{channel}/;
// empty: at {base}, as launchers before channels, on the channel "live".
extern const std::string_view channel;
extern const std::string_view player_channels;  // the others a player may choose: "beta,staging", or empty
extern const std::string_view game_name;        // UTF-8, as the player sees it: "Quenwold"
extern const std::string_view game_executable;  // what Play starts: "quenwold.exe"

}  // namespace quenwold::settings
