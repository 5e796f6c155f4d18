// The launcher's entry: the few things before the window, in this order.

#include <string>

#include "quenwold/entry.hpp"
#include "quenwold/install/log.hpp"
#include "quenwold/install/replace.hpp"
#include "quenwold/platform.hpp"
#include "settings.hpp"
#include "ui/window.hpp"
#include "worker.hpp"

int quenwold_main() {
    using namespace quenwold;
    init_log(settings::game_name);
    if (auto executable = platform::executable_path()) remove_old_launcher(*executable);
    log_line("launcher 0.1.0");

    if (auto shown = run_window(); !shown) {
        // The log is what a player sends to support; a GUI program on Windows
        // has no standard error to read.
        const std::string line = "Error: " + shown.error();
        log_line(line);
        platform::show_start_error(line, settings::game_name);
        return 1;
    }
    stop_download_before_exit();
    // A run may still be working on its own thread; static destructors must
    // not run under it, so the process ends here rather than by returning.
    platform::exit_process(0);
}
