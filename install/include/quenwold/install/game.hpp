#pragma once

#include <optional>

#include "quenwold/platform.hpp"

namespace quenwold {

// quenwold.exe in the release folder of the build launcher.json names as
// current; nothing when no build is installed or the file is not there.
std::optional<platform::Path> game_executable(const platform::Path& install_root);

}  // namespace quenwold
