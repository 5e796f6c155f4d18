#pragma once
// Release channels: where a channel's manifest lies on the server, the
// channel a player chose, and the record each channel's installs are
// compared with.

#include <optional>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

// The player's channel, one name and a line break: "beta\n".
inline constexpr const char* channel_file_name = "channel.txt";

// Where the manifest pair of a channel lies under the base URL:
// "{platform}/{channel}/". Empty for a launcher built without a channel,
// which asks the base URL itself, as launchers before channels did.
std::string manifest_folder(std::string_view platform, std::string_view build_channel,
                            std::string_view channel);

// The record of what an install took from a channel: serial.json for the
// build's own channel, serial.{channel}.json for one a player chose. So the
// serials of one channel are never compared with another's.
std::string release_record_file(std::string_view build_channel, std::string_view channel);

// Whether a text names a channel: 1 to 64 letters, digits, '.', '_' and '-', not only dots.
bool is_channel_name(std::string_view name);

// The channel a run asks for: the player's choice when the build allows it
// (one of allowed, a list separated by ','), else the build's own; "live"
// for a build without one.
std::string chosen_channel(const platform::Path& install_root, std::string_view build_channel,
                           std::string_view allowed);

// Whether allowed (a list separated by ',') names the channel.
bool channel_allowed(std::string_view allowed, std::string_view channel);

// Written through write_file_atomic; the error names the file.
Expected<void, std::string> save_channel_choice(const platform::Path& install_root, std::string_view channel);

}  // namespace quenwold
