/*
 * Gives tests a temporary folder, whole-file reads and writes, and process runs whose exit status,
 * stdout and stderr come back as one Outcome. publish and openssl both go through run_program,
 * which sends the child's output to two temporary files and reads them after the child has ended.
 */
#pragma once
// Running the real quenwold-publish (and openssl) as processes, in a fresh
// folder per test.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quenwold/platform.hpp"

extern char** environ;

namespace quenwold::publish::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        // The random number keeps test processes apart, the counter keeps folders within one
        // process apart.
        path_ = fs::temp_directory_path() /
                ("quenwold-publish-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    // The destructor deletes the folder, so a copy would delete it while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code doesn't throw on a failed removal, which in a destructor
        // would end the program.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

inline std::string read_all(const fs::path& p) {
    auto r = platform::read_file(p);
    // A file that can't be read gives this text, so a comparison with real content fails and shows
    // why.
    return r ? *r : std::string("<unreadable>");
}

inline void write_all(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    if (!platform::write_file(p, bytes)) std::abort();
}

struct Outcome {
    int status = -1;  // the exit status, or -1 when the process did not exit normally
    std::string out, err;
};

// Runs a program with stdin from /dev/null, so a prompt would fail instead of hanging.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& args) {
    static std::atomic<unsigned> counter{0};
    fs::path capture = fs::temp_directory_path() / ("quenwold-publish-run-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(counter++));
    std::string out_file = capture.string() + ".out", err_file = capture.string() + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_text, which must not change or go away before the spawn.
    for (auto& a : argv_text) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    Outcome run;
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        // A signal can interrupt the wait; without the retry the status would be lost and the
        // child left unreaped.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = read_all(out_file);
    run.err = read_all(err_file);
    std::error_code ec;
    fs::remove(out_file, ec);
    fs::remove(err_file, ec);
    return run;
}

inline Outcome publish(const std::vector<std::string>& args) {
    return run_program(QUENWOLD_PUBLISH_TOOL, args);
}

inline const std::string openssl_program = QUENWOLD_OPENSSL_PROGRAM;
// An empty path means that no openssl was configured; tests that need it then skip.
inline bool have_openssl() { return !openssl_program.empty() && fs::exists(openssl_program); }
inline Outcome openssl(const std::vector<std::string>& args) { return run_program(openssl_program, args); }

}  // namespace quenwold::publish::testing
