#pragma once
// The run's log: launcher.log in the log folder, with the four runs before it
// in launcher.1.log .. launcher.4.log. Best effort: nothing here ever fails.

#include <string_view>

namespace quenwold {

// Rotates the older logs and opens launcher.log in the log folder of the
// game of this name (log_dir). Called once, first thing.
void init_log(std::string_view game);

// Appends "{seconds} {message}\n" from any thread. Dropped before init_log
// and when there is no log file.
void log_line(std::string_view message);

}  // namespace quenwold
