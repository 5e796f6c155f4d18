#pragma once

#include <optional>
#include <string_view>

#include "quenwold/platform.hpp"

namespace quenwold {

// The game executable of this name ("quenwold.exe") in the release folder of
// the build launcher.json names as current, whether or not the file is there
// (starting a missing one fails with the system's reason, which Play shows);
// nothing when no build is installed.
std::optional<platform::Path> game_executable(const platform::Path& install_root, std::string_view name);

}  // namespace quenwold
