#include "quenwold/install/log.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "quenwold/install/layout.hpp"

namespace quenwold {
namespace {

// The log slot: filled once by init_log, never emptied; the OS closes the file
// when the process ends (no destructor of ours runs at exit).
struct LogSlot {
    std::mutex lock;
    std::optional<platform::SharedFile> file;
};

LogSlot& slot() {
    static LogSlot* s = new LogSlot;  // deliberately never destroyed: other threads may log during exit
    return *s;
}

Path numbered_log(const Path& dir, int n) {
    return dir / (n == 0 ? std::string("launcher.log") : "launcher." + std::to_string(n) + ".log");
}

}  // namespace

void init_log(std::string_view game) {
    auto dir = log_dir(game);
    if (!dir) return;
    if (!platform::create_dirs(*dir)) return;
    (void)platform::remove_file(numbered_log(*dir, 4));
    for (int n = 4; n >= 1; --n) (void)platform::move_over(numbered_log(*dir, n - 1), numbered_log(*dir, n));
    auto file = platform::SharedFile::open_truncated(numbered_log(*dir, 0));
    std::lock_guard guard(slot().lock);
    slot().file = std::move(file);
}

void log_line(std::string_view message) {
    LogSlot& s = slot();
    std::lock_guard guard(s.lock);
    if (!s.file) return;
    // The clock is read under the lock so lines appear in the order of their times.
    std::string line = std::to_string(platform::unix_time_seconds());
    line += ' ';
    line += message;
    line += '\n';
    (void)s.file->write_all(line);
}

}  // namespace quenwold
