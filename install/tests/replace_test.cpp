#include "quenwold/install/replace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "support/folder_fetcher.hpp"
#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::FolderFetcher;
using testing::put_file;
using testing::read_all;
using testing::TempDir;
namespace fs = std::filesystem;

// A real program in a folder of its own, under a name other than launcher.exe,
// standing in for the running launcher.
class ReplaceLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        auto self = platform::executable_path();
        ASSERT_TRUE(self);
        auto bytes = platform::read_file(*self);
        ASSERT_TRUE(bytes);
        running = std::move(*bytes);
        ASSERT_TRUE(platform::write_file(executable, running));
        // Another build of it: the same program with a few bytes appended.
        fresh = running + "another build";
    }

    Manifest naming(std::string_view launcher_sha256) const {
        Manifest m;
        m.version = "1.0";
        m.build = "B";
        m.launcher = FileEntry{"launcher.exe", std::string(launcher_sha256), 123};
        return m;
    }
    // Every file of the install folder with its content.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            out[e.path().filename().string()] = e.is_regular_file() ? read_all(e.path()) : "<folder>";
        return out;
    }

    TempDir dir;
    TempDir server;
    FolderFetcher fetcher{server.path()};
    fs::path executable = dir / "Quenwold Launcher.exe";
    std::string running;
    std::string fresh;
};

TEST_F(ReplaceLauncher, CurrentFileChangesNothing) {
    auto before = files();

    auto outcome = replace_launcher(executable, naming(sha256_hex(running)), fetcher);

    EXPECT_TRUE(std::holds_alternative<LauncherCurrent>(outcome));
    EXPECT_TRUE(fetcher.requests().empty());
    EXPECT_EQ(files(), before);
}

TEST_F(ReplaceLauncher, FetchedFileWithAnotherHashChangesNothing) {
    const std::string sha = put_file(server.path(), fresh);
    ASSERT_TRUE(platform::write_file(server / "files" / sha, "not the launcher"));
    auto before = files();

    auto outcome = replace_launcher(executable, naming(sha), fetcher);

    EXPECT_EQ(fetcher.requests(), (std::vector<std::string>{"files/" + sha}));
    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    EXPECT_EQ(std::get<UpdateError>(outcome),
              (UpdateError{UpdateError::File{"launcher.exe", hash_differs_reason}}));
    EXPECT_EQ(files(), before);
}

TEST_F(ReplaceLauncher, FetchFailureNamesTheLauncher) {
    const std::string sha = sha256_hex(fresh);
    fetcher.failures["files/" + sha] = "the server said 503";
    auto before = files();

    auto outcome = replace_launcher(executable, naming(sha), fetcher);

    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    EXPECT_EQ(error_text(std::get<UpdateError>(outcome)), "launcher.exe: the server said 503");
    EXPECT_EQ(files(), before);
}

TEST_F(ReplaceLauncher, SwapPutsTheNewFileUnderTheRunningName) {
    const std::string sha = put_file(server.path(), fresh);

    auto outcome = replace_launcher(executable, naming(sha), fetcher);

    ASSERT_TRUE(std::holds_alternative<LauncherReplaced>(outcome));
    EXPECT_EQ(std::get<LauncherReplaced>(outcome).path, executable);
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"Quenwold Launcher.exe", fresh},
                                                           {"launcher.old.exe", running}}));
    EXPECT_NE(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::none)
        << "the new launcher must be startable";
}

TEST_F(ReplaceLauncher, LeftoverOldLauncherIsReplaced) {
    ASSERT_TRUE(platform::write_file(dir / old_launcher_name, "from an earlier swap"));
    const std::string sha = put_file(server.path(), fresh);

    auto outcome = replace_launcher(executable, naming(sha), fetcher);

    ASSERT_TRUE(std::holds_alternative<LauncherReplaced>(outcome));
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"Quenwold Launcher.exe", fresh},
                                                           {"launcher.old.exe", running}}));
}

TEST_F(ReplaceLauncher, NewFileIsWrittenBeforeTheRunningOneMoves) {
    // A folder in the way of launcher.old.exe: the running file cannot be moved aside.
    fs::create_directories(dir / old_launcher_name / "in-the-way");
    const std::string sha = put_file(server.path(), fresh);

    auto outcome = replace_launcher(executable, naming(sha), fetcher);

    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    const auto* message = std::get_if<UpdateError::Message>(&std::get<UpdateError>(outcome).kind);
    ASSERT_NE(message, nullptr);
    EXPECT_NE(message->text.find("(os error "), std::string::npos) << message->text;
    EXPECT_EQ(message->text.find(dir.path().string()), std::string::npos) << "the system's text alone";
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"Quenwold Launcher.exe", running},
                                                           {"launcher.new.exe", fresh},
                                                           {"launcher.old.exe", "<folder>"}}));
}

TEST_F(ReplaceLauncher, UnwritableNewFileLeavesTheLauncherAlone) {
    testing::StuckFolder in_the_way(dir / new_launcher_name);
    if (!in_the_way.ready()) GTEST_SKIP() << "cannot make a file immutable here";
    const std::string sha = put_file(server.path(), fresh);

    auto outcome = replace_launcher(executable, naming(sha), fetcher);

    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    const auto* message = std::get_if<UpdateError::Message>(&std::get<UpdateError>(outcome).kind);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text.find(dir.path().string()), std::string::npos) << "the system's text alone";
    EXPECT_EQ(read_all(executable), running);
    EXPECT_FALSE(fs::exists(dir / old_launcher_name));
}

TEST_F(ReplaceLauncher, UnreadableExecutableNamesItsPath) {
    fs::path missing = dir / "gone.exe";

    auto outcome = replace_launcher(missing, naming(sha256_hex(running)), fetcher);

    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    const auto* message = std::get_if<UpdateError::Message>(&std::get<UpdateError>(outcome).kind);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text.rfind(platform::display(missing) + ": ", 0), 0u) << message->text;
    EXPECT_TRUE(fetcher.requests().empty());
}

TEST(RemoveOldLauncher, DeletesTheLeftoverAndNothingElse) {
    TempDir dir;
    ASSERT_TRUE(platform::write_file(dir / old_launcher_name, "old"));
    ASSERT_TRUE(platform::write_file(dir / "launcher.exe", "current"));

    remove_old_launcher(dir / "launcher.exe");

    EXPECT_FALSE(fs::exists(dir / old_launcher_name));
    EXPECT_EQ(read_all(dir / "launcher.exe"), "current");
}

TEST(RemoveOldLauncher, ReturnsAtOnceWhenThereIsNone) {
    TempDir dir;
    auto start = std::chrono::steady_clock::now();
    remove_old_launcher(dir / "launcher.exe");
    // Retrying would take two seconds; a generous bound still tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(RemoveOldLauncher, GivesUpSilentlyOnWhatCannotBeDeleted) {
    TempDir dir;
    fs::create_directories(dir / old_launcher_name / "in-the-way");

    remove_old_launcher(dir / "launcher.exe");

    EXPECT_TRUE(fs::exists(dir / old_launcher_name / "in-the-way"));
}

}  // namespace
}  // namespace quenwold
