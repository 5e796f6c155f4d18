/*
 * Decides whether this install takes a release that is rolled out to a share of installs.
 * load_rollout_number reads a number from 0 to 99 from a file under the install root, or draws and
 * saves one, and rollout_takes compares it with the manifest's percentage. Since the number is
 * kept, an install that is in at 10 percent is still in at 50.
 */
#include "quenwold/install/rollout.hpp"

#include <chrono>
#include <random>
#include <string_view>

#include "quenwold/install/atomic.hpp"

namespace quenwold {
namespace {

// Accepts just what load_rollout_number writes, with or without the newline: "7" and "42" pass,
// while "07", "100" and an empty text give nothing and so lead to a new draw.
std::optional<std::uint32_t> parse_number(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty() || text.size() > 2) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (text.size() == 2 && text[0] == '0') return std::nullopt;
    return n;
}

// The system's randomness, with the clock mixed in where a runtime's
// random_device may be weak.
std::uint64_t fresh_random() {
    std::random_device device;
    std::uint64_t value = (std::uint64_t{device()} << 32) ^ device();
    value ^= static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    return value;
}

}  // namespace

bool rollout_takes(const Manifest& manifest, std::uint32_t number) {
    // A rollout of 0 takes no install, 100 takes all numbers from 0 to 99, and an absent one does
    // not limit the release.
    return !manifest.rollout || number < *manifest.rollout;
}

std::uint32_t rollout_number_from(std::uint64_t random) {
    // A strong mix first, so that values close together (seeds, clocks) land far apart.
    std::uint64_t z = random + 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    return static_cast<std::uint32_t>(z % 100);
}

RolloutNumber load_rollout_number(const platform::Path& install_root) {
    const platform::Path file = install_root / rollout_number_file_name;
    if (auto text = platform::read_file(file))
        if (auto number = parse_number(*text)) return {*number, {}};
    RolloutNumber drawn{rollout_number_from(fresh_random()), {}};
    // A failed save does not lose the draw: the number still serves this run, with the error
    // beside it.
    if (auto saved = write_file_atomic(file, std::to_string(drawn.number) + "\n"); !saved)
        drawn.save_error = saved.error();
    return drawn;
}

std::string rollout_log_line(const Manifest& manifest) {
    return "not installing release " + manifest.version + " (build " + manifest.build + "): rolled out to " +
           std::to_string(manifest.rollout.value_or(100)) + "% of installs, and this one is not among them";
}

}  // namespace quenwold
