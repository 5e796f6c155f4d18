#pragma once
// The launcher's one window: GLFW and Dear ImGui, drawn through OpenGL 3.0 or,
// where the system has no such context, painted on the CPU.

#include <string>

#include "quenwold/expected.hpp"

namespace quenwold {

// Opens the window named after the game (520 x 380, at least 420 x 300, resizable; all
// times the monitor's content scale, and following it from monitor to
// monitor), creates the LauncherApp and draws frames until the window closes.
// Fails, with GLFW's description, when no window with any OpenGL context can
// be made.
Expected<void, std::string> run_window();

}  // namespace quenwold
