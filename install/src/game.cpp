/*
 * Finds a file's path in the current build's folder, without checking that it exists; with no
 * current build there is no path.
 */
#include "quenwold/install/game.hpp"

#include "quenwold/install/installation.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/state.hpp"

namespace quenwold {

std::optional<platform::Path> game_executable(const platform::Path& install_root, std::string_view name) {
    State state = load_state(install_root);
    if (!state.current) return std::nullopt;
    return release_folder(install_root, *state.current) / platform::path_from_utf8(name);
}

}  // namespace quenwold
