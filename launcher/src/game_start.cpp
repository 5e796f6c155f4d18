#include "game_start.hpp"

#include "quenwold/install/game.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/log.hpp"
#include "settings.hpp"

namespace quenwold {

void start_game(StatusCell& cell, const WindowContext& window) { start_game(cell, window, install_root()); }

void start_game(StatusCell& cell, const WindowContext& window, const platform::Path& install_root) {
    auto executable = game_executable(install_root, settings::game_executable);
    if (!executable) return;
    log_line("starting " + platform::display(*executable));
    // The game runs in its release folder so it finds its files beside it.
    auto started = platform::start_process(*executable, {}, executable->parent_path());
    if (!started) {
        // No run is under way while Play is enabled, so the status is ours to set.
        // A click seen in the last frame of a wake-up has no frame after it, so one is asked for.
        std::string message = "the game would not start: " + started.error();
        // The log is what reaches support; the status line alone goes with the window.
        log_line(message);
        replace_status(cell, Failed{std::move(message)});
        window.repaint.request_repaint();
        return;
    }
    if (window.close) window.close();
}

}  // namespace quenwold
