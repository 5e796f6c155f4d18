/*
 * Settles which release channel an install follows, and names the folder and record file that go
 * with a channel. save_channel_choice writes the name to a file under the install root;
 * chosen_channel reads it back and uses it only if it is well formed and on the allowed list, and
 * otherwise keeps the build's own channel.
 */
#include "quenwold/install/channel.hpp"

#include "quenwold/install/atomic.hpp"
#include "quenwold/install/release_target.hpp"

namespace quenwold {

std::string manifest_folder(std::string_view platform, std::string_view build_channel,
                            std::string_view channel) {
    if (build_channel.empty()) return {};
    return std::string(platform) + "/" + std::string(channel) + "/";
}

std::string release_record_file(std::string_view build_channel, std::string_view channel) {
    const std::string_view own = build_channel.empty() ? default_channel : build_channel;
    // The build's own channel keeps the plain name; another, say beta, gets serial.beta.json, so
    // their records stay apart.
    if (channel == own) return "serial.json";
    return "serial." + std::string(channel) + ".json";
}

bool is_channel_name(std::string_view name) {
    // A name of dots alone, such as .., is refused because manifest_folder makes the name a path
    // component.
    return !name.empty() && name.size() <= 64 && name.find_first_not_of('.') != std::string_view::npos &&
           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
               std::string_view::npos;
}

bool channel_allowed(std::string_view allowed, std::string_view channel) {
    while (!allowed.empty()) {
        const std::size_t comma = allowed.find(',');
        if (allowed.substr(0, comma) == channel) return true;
        // After the last entry comma is npos, and npos + 1 wraps to 0, so without this the loop
        // would never end.
        if (comma == std::string_view::npos) break;
        allowed.remove_prefix(comma + 1);
    }
    return false;
}

std::string chosen_channel(const platform::Path& install_root, std::string_view build_channel,
                           std::string_view allowed) {
    const std::string own(build_channel.empty() ? default_channel : build_channel);
    if (build_channel.empty() || allowed.empty()) return own;
    auto text = platform::read_file(install_root / channel_file_name);
    if (!text) return own;
    std::string_view name = *text;
    // Only one newline goes, the one save_channel_choice adds; a leftover carriage return fails
    // is_channel_name.
    if (name.ends_with('\n')) name.remove_suffix(1);
    if (is_channel_name(name) && channel_allowed(allowed, name)) return std::string(name);
    return own;
}

Expected<void, std::string> save_channel_choice(const platform::Path& install_root,
                                                std::string_view channel) {
    return write_file_atomic(install_root / channel_file_name, std::string(channel) + "\n");
}

}  // namespace quenwold
