#pragma once
// A fresh folder per test, removed afterwards, and helpers to set the
// environment for the duration of a test.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "quenwold/platform.hpp"

namespace quenwold::testing {

class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("quenwold-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        // Not std::filesystem::remove_all: on Windows a file still open (the
        // process-wide log) stays listed after its deletion, and libstdc++'s
        // remove_all retries it forever. A folder left behind is harmless.
        (void)platform::remove_tree(path_);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// A folder that nothing can remove, not even root: it holds an immutable
// file. Where the system cannot make one (no chattr, not Linux), ready() is
// false and the test skips.
class StuckFolder {
public:
    explicit StuckFolder(const std::filesystem::path& folder) : file_(folder / "stuck") {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        ready_ = !ec && platform::write_file(file_, "stuck") &&
                 std::system(("chattr +i '" + file_.string() + "' 2>/dev/null").c_str()) == 0;
    }
    StuckFolder(const StuckFolder&) = delete;
    StuckFolder& operator=(const StuckFolder&) = delete;
    ~StuckFolder() {
        if (ready_) (void)std::system(("chattr -i '" + file_.string() + "'").c_str());
    }
    bool ready() const { return ready_; }

private:
    std::filesystem::path file_;
    bool ready_ = false;
};

// Sets an environment variable and puts the old value back at the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(platform::env(name)) {
        platform::set_env(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { platform::set_env(name_, old_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string read_all(const std::filesystem::path& p) {
    auto r = platform::read_file(p);
    return r ? *r : std::string("<unreadable>");
}

}  // namespace quenwold::testing
