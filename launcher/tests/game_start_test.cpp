/*
 * Runs start_game against a temporary home and install folder, then checks what one call leaves
 * behind: the status in the cell, the lines in the log, and how often the window was asked to
 * close or repaint. The tests differ in what they put on disk first. The status starts as
 * UpToDate, so finding it unchanged means the call left no failure there.
 */
#include "game_start.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "../../install/tests/support/temp_dir.hpp"
#include "quenwold/install/log.hpp"
#include "quenwold/install/state.hpp"
#include "support/shell.hpp"

namespace quenwold {
namespace {

using testing::read_all;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

class StartGame : public ::testing::Test {
protected:
    void SetUp() override {
        init_log("Quenwold");
        replace_status(cell, UpToDate{"1.0", ""});
    }

    // Installs build B with this quenwold.exe; returns its path.
    fs::path install_game(std::string_view content) {
        const fs::path exe = root / "game" / "B" / "quenwold.exe";
        fs::create_directories(exe.parent_path());
        EXPECT_TRUE(platform::write_file(exe, content));
        // The state must name the same build as the folder above, since start_game is given only
        // the root and has to find the program from there.
        EXPECT_TRUE(save_state(root.path(), {"B", std::nullopt}));
        return exe;
    }
    void press_play() { start_game(cell, window, root.path()); }

    std::vector<std::string> log() const {
        std::istringstream in(read_all(home / "logs" / "launcher.log"));
        std::vector<std::string> out;
        // Keeps what follows the first space, dropping the logger's prefix. A line without a space
        // stays whole: find returns npos, and npos + 1 wraps to 0.
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }

    // Members are built in this order: home_env takes its value from home, so home must stay above
    // it, and the variable is set before SetUp calls init_log.
    TempDir home;
    ScopedEnv home_env{"QUENWOLD_HOME", home.path().string()};
    TempDir root;
    StatusCell cell;
    int closes = 0;
    int repaints = 0;
    WindowContext window{RepaintHandle{[this] { ++repaints; }}, [this] { ++closes; }};
};

TEST_F(StartGame, NothingInstalledDoesNothing) {
    press_play();

    EXPECT_EQ(snapshot(cell), Status(UpToDate{"1.0", ""}));
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(log().empty());
}

TEST_F(StartGame, MissingExecutableIsAFailedStart) {
    const fs::path exe = install_game("#!/bin/sh\n");
    // The saved state still names build B, so the start is attempted and fails with ENOENT.
    fs::remove(exe);

    press_play();

    EXPECT_EQ(closes, 0);
    const std::string why = "the game would not start: " + platform::os_error_text(ENOENT);
    EXPECT_EQ(snapshot(cell), Status(Failed{why}));
    EXPECT_EQ(log(), (std::vector<std::string>{"starting " + platform::display(exe), why}));
}

TEST_F(StartGame, GameRunsInItsReleaseFolderAndTheWindowCloses) {
    if (!testing::starts_shell_scripts(home.path())) GTEST_SKIP() << "needs a system that runs shell scripts";
    const fs::path record = root / "started-in";
    const fs::path exe = install_game("#!/bin/sh\necho \"$# $(pwd)\" > '" + record.string() + "'\n");

    press_play();

    EXPECT_EQ(closes, 1);
    EXPECT_EQ(repaints, 0);
    EXPECT_EQ(snapshot(cell), Status(UpToDate{"1.0", ""}));
    EXPECT_EQ(log(), (std::vector<std::string>{"starting " + platform::display(exe)}));
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // No arguments, and the release folder as its current folder.
    EXPECT_EQ(read_all(record), "0 " + fs::canonical(exe.parent_path()).string() + "\n");
}

TEST_F(StartGame, FileThatIsNoProgramFailsWithTheSystemsText) {
    const fs::path exe = install_game("this is not a program");
    // With the execute bit set, the failure comes from the file's content and not from its
    // permissions.
    fs::permissions(exe, fs::perms::owner_exec, fs::perm_options::add);

    press_play();

    EXPECT_EQ(closes, 0);
    EXPECT_EQ(repaints, 1) << "a click in the last frame of a wake-up has no frame after it";
    const Status now = snapshot(cell);
    ASSERT_TRUE(std::holds_alternative<Failed>(now));
    const std::string& message = std::get<Failed>(now).message;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind("the game would not start: ", 0), 0u) << message;
    EXPECT_NE(message.find(" (os error "), std::string::npos) << "the system's text: " << message;
    // The reason reaches the log too, right after the attempt.
    EXPECT_EQ(log(), (std::vector<std::string>{"starting " + platform::display(exe), message}));
}

}  // namespace
}  // namespace quenwold
