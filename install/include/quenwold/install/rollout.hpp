#pragma once
// Staged rollout: a release's signed share of installs, and each install's
// own number that decides whether it is in that share.

#include <cstdint>
#include <optional>
#include <string>

#include "quenwold/install/manifest.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

// The install's number, 0 to 99, as text: "37\n".
inline constexpr const char* rollout_number_file_name = "rollout-number.txt";

// Whether an install with this number takes the release: all do when the
// manifest names no share; with a share of P percent, those below P. So
// raising the share only adds installs, and 0 holds every one back.
bool rollout_takes(const Manifest& manifest, std::uint32_t number);

// A number from 0 to 99 drawn from a random value; the same value always
// gives the same number.
std::uint32_t rollout_number_from(std::uint64_t random);

// The install's number from its file; a missing or damaged file gets a new
// random one, written for the next start (a folder that cannot be written
// keeps the number for this run only, and the error is returned beside it).
struct RolloutNumber {
    std::uint32_t number = 0;
    std::string save_error;  // empty when the file holds the number
};
RolloutNumber load_rollout_number(const platform::Path& install_root);

// The log line of an install the share leaves out:
// "not installing release {} (build {}): rolled out to {}% of installs, and this one is not among them".
std::string rollout_log_line(const Manifest& manifest);

}  // namespace quenwold
