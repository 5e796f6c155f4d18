#pragma once
// Play: start the installed game and close the window.

#include "quenwold/platform.hpp"
#include "status.hpp"

namespace quenwold {

// Starts the game executable of the installed build in its release folder and asks the
// window to close. When nothing is installed, does nothing at all. When the game
// will not start (its file missing included), the cell shows Failed, the log
// says why, and the window stays open.
void start_game(StatusCell& cell, const WindowContext& window);
// The same for the installation under install_root.
void start_game(StatusCell& cell, const WindowContext& window, const platform::Path& install_root);

}  // namespace quenwold
