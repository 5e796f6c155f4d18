#pragma once
// Shared by the Win32 platform tests: a fresh folder per test, removed with
// the backend's own remove_tree (std::filesystem cannot remove names such as
// CON or "name."), and waiting for a file another process writes.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "quenwold/platform.hpp"

namespace quenwold::platform::testing {

class TempDir {
public:
    TempDir()
        : path_(std::filesystem::temp_directory_path() /
                ("quenwold-win32-" + std::to_string(std::random_device{}()) + "-" +
                 std::to_string(counter_++))) {
        (void)create_dirs(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        for (int attempt = 0; attempt < 50 && !remove_tree(path_) && platform::exists(path_); ++attempt)
            sleep_ms(100);  // a child process may still hold its program file
    }
    Path operator/(const Path& p) const { return path_ / p; }
    const Path& path() const { return path_; }

private:
    static inline unsigned counter_ = 0;
    Path path_;
};

// Waits up to ten seconds (process start-up under Wine is slow) for a file
// that another process writes and ends with a line feed.
inline std::string wait_for_file(const Path& p) {
    for (int i = 0; i < 1000; ++i) {
        if (auto r = read_file(p); r && r->ends_with("\n")) return *r;
        sleep_ms(10);
    }
    return "<nothing>";
}

// A file's content, or the reason it could not be read.
inline std::string contents(const Path& p) {
    auto r = read_file(p);
    return r ? *r : "<unreadable: " + r.error() + ">";
}

// A folder's entry names in sorted order, or the reason it could not be listed.
inline std::vector<std::string> names_in(const Path& p) {
    auto r = list_dir(p);
    if (!r) return {"<unlistable: " + r.error() + ">"};
    std::sort(r->begin(), r->end());
    return *r;
}

}  // namespace quenwold::platform::testing
