/*
 * Exercises the replacement of a running launcher's file, and the recovery and clean-up around it,
 * on real files in temporary folders. replace_launcher gets the running file, a manifest and a
 * fetcher, and answers with LauncherCurrent, LauncherReplaced or an UpdateError; the tests mostly
 * compare the whole folder before and after. A swap works through launcher.new.exe,
 * launcher.old.exe and the record launcher.swap, and recover_launcher_name and remove_old_launcher
 * are tested on the states that a finished or interrupted swap leaves. These two fit together:
 * remove_old_launcher spares launcher.old.exe until the recorded name has a file again.
 */
#include "quenwold/install/replace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "support/folder_fetcher.hpp"
#include "support/not_digests.hpp"
#include "support/program_image.hpp"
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
    // Copies the test program itself, because replace_launcher refuses bytes that are no program
    // for this system. If an assertion fails here, googletest skips the test body, so no test runs
    // with running or fresh empty.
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

    // Builds the smallest manifest replace_launcher needs. The size is that of fresh whatever the
    // hash stands for, so tests that serve other bytes differ from the manifest in size as well.
    Manifest naming(std::string_view launcher_sha256) const {
        Manifest m;
        m.version = "1.0";
        m.build = "B";
        // Its own size: this test program is past the slack a small size allows.
        m.launcher = FileEntry{"launcher.exe", std::string(launcher_sha256), fresh.size()};
        return m;
    }
    // Every file of the install folder with its content.
    std::map<std::string, std::string> files() const {
        // Comparing two of these maps catches a file added, removed, renamed or rewritten in one
        // check. The listing doesn't descend, so a folder shows up only as a marker, and
        // permissions are not part of the comparison.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            out[e.path().filename().string()] = e.is_regular_file() ? read_all(e.path()) : "<folder>";
        return out;
    }

    // Members are initialised in this order: both folders have to exist before fetcher and
    // executable take their paths from them.
    TempDir dir;
    TempDir server;
    FolderFetcher fetcher{server.path()};
    fs::path executable = dir / "Quenwold Launcher.exe";
    std::string running;
    std::string fresh;
};

TEST_F(ReplaceLauncher, CurrentFileChangesNothing) {
    auto before = files();

    // The hash of the running bytes is named, so the comparison with the file on disk settles it
    // and nothing is asked of the server.
    auto outcome = replace_launcher(executable, naming(sha256_hex(running)), fetcher);

    EXPECT_TRUE(std::holds_alternative<LauncherCurrent>(outcome));
    EXPECT_TRUE(fetcher.requests().empty());
    EXPECT_EQ(files(), before);
}

TEST_F(ReplaceLauncher, FetchedFileWithAnotherHashChangesNothing) {
    const std::string sha = put_file(server.path(), fresh);
    // Overwrites what put_file stored under the digest, so the server answers the right request
    // with the wrong bytes.
    ASSERT_TRUE(platform::write_file(server / "files" / sha, "not the launcher"));
    auto before = files();

    auto outcome = replace_launcher(executable, naming(sha), fetcher);

    // Exactly one request: a body with the wrong hash is not asked for again. The error carries
    // the manifest's name for the launcher, not the name of the running file.
    EXPECT_EQ(fetcher.requests(), (std::vector<std::string>{"files/" + sha}));
    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    EXPECT_EQ(std::get<UpdateError>(outcome),
              (UpdateError{UpdateError::File{"launcher.exe", hash_differs_reason}}));
    EXPECT_EQ(files(), before);
}

TEST_F(ReplaceLauncher, AHashTextThatIsNoDigestFailsUnaskedAndChangesNothing) {
    auto before = files();
    // The text can't match any file, so it gets the same error as a wrong hash, but before a
    // request is made. The fetcher is shared by all rows, so an empty request list after the last
    // row covers the earlier ones too.
    for (const auto& [what, text] : testing::not_digests()) {
        auto outcome = replace_launcher(executable, naming(text), fetcher);

        ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome)) << what;
        EXPECT_EQ(std::get<UpdateError>(outcome),
                  (UpdateError{UpdateError::File{"launcher.exe", hash_differs_reason}}))
            << what;
        EXPECT_TRUE(fetcher.requests().empty()) << what;
        EXPECT_EQ(files(), before) << what;
    }
}

TEST_F(ReplaceLauncher, FetchFailureNamesTheLauncher) {
    const std::string sha = sha256_hex(fresh);
    // Failures are looked up by the path requested, which is "files/" followed by the digest the
    // manifest names.
    fetcher.failures["files/" + sha] = "the server said 503";
    auto before = files();

    auto outcome = replace_launcher(executable, naming(sha), fetcher);

    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    EXPECT_EQ(error_text(std::get<UpdateError>(outcome)), "launcher.exe: the server said 503");
    EXPECT_EQ(files(), before);
}

// Runs each test below once per swap form, passed explicitly, so both forms are covered whichever
// one replace_launcher would choose by itself.
class ReplaceLauncherEitherForm : public ReplaceLauncher, public ::testing::WithParamInterface<SwapForm> {};

TEST_P(ReplaceLauncherEitherForm, SwapPutsTheNewFileUnderTheRunningName) {
    const std::string sha = put_file(server.path(), fresh);

    auto outcome = replace_launcher(executable, naming(sha), fetcher, GetParam());

    ASSERT_TRUE(std::holds_alternative<LauncherReplaced>(outcome));
    // The path handed back is the one the launcher was started under, not launcher.exe as the
    // manifest has it, so shortcuts to the old name keep working.
    EXPECT_EQ(std::get<LauncherReplaced>(outcome).path, executable);
    // launcher.swap is gone too: with both moves done nothing needs putting back.
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"Quenwold Launcher.exe", fresh},
                                                           {"launcher.old.exe", running}}));
    EXPECT_NE(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::none)
        << "the new launcher must be startable";
}

TEST_P(ReplaceLauncherEitherForm, LeftoverOldLauncherIsReplaced) {
    // An earlier swap's launcher.old.exe must not block the next one; afterwards the name holds
    // the bytes that were running just now, not the older ones.
    ASSERT_TRUE(platform::write_file(dir / old_launcher_name, "from an earlier swap"));
    const std::string sha = put_file(server.path(), fresh);

    auto outcome = replace_launcher(executable, naming(sha), fetcher, GetParam());

    ASSERT_TRUE(std::holds_alternative<LauncherReplaced>(outcome));
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"Quenwold Launcher.exe", fresh},
                                                           {"launcher.old.exe", running}}));
}

TEST_P(ReplaceLauncherEitherForm, ALeftoverNeverReplacesItself) {
    const std::string sha = put_file(server.path(), fresh);
    // The second name differs in case from launcher.old.exe, so leftovers have to be recognised
    // without regard to case.
    for (const char* name : {"launcher.new.exe", "Launcher.Old.exe"}) {
        const fs::path leftover = dir / name;
        ASSERT_TRUE(platform::write_file(leftover, running));
        auto before = files();

        // The leftover itself is passed as the running file. If it were accepted, the swap would
        // need that same name for its own new or old file. The refusal comes before any request.
        auto outcome = replace_launcher(leftover, naming(sha), fetcher, GetParam());

        ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome)) << name;
        EXPECT_EQ(error_text(std::get<UpdateError>(outcome)),
                  platform::display(leftover) +
                      ": a leftover of a launcher update cannot replace itself; start the launcher under its "
                      "usual name, or reinstall it");
        EXPECT_TRUE(fetcher.requests().empty()) << name;
        EXPECT_EQ(files(), before) << name;
        // Clears the folder for the next name, so that each pass sees a single leftover.
        fs::remove(leftover);
    }
}

// Signed and whole, but the system could not start it in our place, and then
// nothing could ever replace it again.
TEST_P(ReplaceLauncherEitherForm, ALauncherThatIsNoProgramForThisSystemChangesNothing) {
    // Each of these is served under its true digest, so the hash check passes and only the look at
    // the program's headers can refuse it. The last row starts like a real program but ends after
    // 20 bytes.
    const std::pair<const char*, std::string> launchers[] = {
        {"the other system's", testing::program_for_the_other_system("launcher build 2")},
        {"a script", "#!/bin/sh\nexec ./game\n"},
        {"empty", ""},
        {"headers of this system cut short", running.substr(0, 20)},
    };
    for (const auto& [name, bytes] : launchers) {
        const std::string sha = put_file(server.path(), bytes);
        auto before = files();

        auto outcome = replace_launcher(executable, naming(sha), fetcher, GetParam());

        ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome)) << name;
        EXPECT_EQ(
            std::get<UpdateError>(outcome),
            (UpdateError{UpdateError::Message{"the release's launcher is not a program for this system"}}))
            << name;
        // Only the last request is compared, as the fetcher keeps the requests of earlier rows. It
        // shows that the refusal came after the download, not before it.
        EXPECT_EQ(fetcher.requests().back(), "files/" + sha) << name;
        EXPECT_EQ(files(), before) << name;
    }
}

// Blocks the first file a swap has to write. With launcher.new.exe impossible to write, there must
// be neither an old launcher nor a swap record, so a later start finds nothing to recover.
TEST_P(ReplaceLauncherEitherForm, UnwritableNewFileNamesItAndLeavesTheLauncherAlone) {
    testing::StuckFolder in_the_way(dir / new_launcher_name);
    if (!in_the_way.ready()) GTEST_SKIP() << "cannot make a file immutable here";
    const std::string sha = put_file(server.path(), fresh);

    auto outcome = replace_launcher(executable, naming(sha), fetcher, GetParam());

    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    const std::string text = error_text(std::get<UpdateError>(outcome));
    // rfind with position 0 tests for a prefix: the message has to begin with the path that was in
    // the way. What follows depends on the system, so it isn't compared.
    EXPECT_EQ(text.rfind(platform::display(dir / new_launcher_name) + ": ", 0), 0u) << text;
    EXPECT_EQ(read_all(executable), running);
    EXPECT_FALSE(fs::exists(dir / old_launcher_name));
    EXPECT_FALSE(fs::exists(dir / swap_record_name));
}

// The lambda gives the instances readable names; without it googletest would number them 0 and 1.
INSTANTIATE_TEST_SUITE_P(Forms, ReplaceLauncherEitherForm,
                         ::testing::Values(SwapForm::one_rename, SwapForm::two_moves), [](const auto& info) {
                             return info.param == SwapForm::one_rename ? "OneRename" : "TwoMoves";
                         });

TEST_F(ReplaceLauncher, ARunningFileThatCannotBeMovedAsideIsNamedAndStays) {
    // A folder in the way of launcher.old.exe: the running file cannot be moved aside.
    fs::create_directories(dir / old_launcher_name / "in-the-way");
    const std::string sha = put_file(server.path(), fresh);

    auto outcome = replace_launcher(executable, naming(sha), fetcher, SwapForm::two_moves);

    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    const std::string text = error_text(std::get<UpdateError>(outcome));
    EXPECT_EQ(text.rfind(platform::display(executable) + ": ", 0), 0u) << text;
    EXPECT_NE(text.find("(os error "), std::string::npos) << text;
    // The running launcher keeps its name, and the fetched launcher.new.exe may stay behind.
    // launcher.swap is absent from the expected files, so the failed swap must leave no record
    // that a later start would act on.
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"Quenwold Launcher.exe", running},
                                                           {"launcher.new.exe", fresh},
                                                           {"launcher.old.exe", "<folder>"}}));
}

// With one rename the old bytes have to be stored as launcher.old.exe before the new file takes
// the running name, since the rename destroys them. When they can't be stored, the swap ends there
// and the error names launcher.old.exe, unlike the two-move form, which names the running file.
TEST_F(ReplaceLauncher, OldBytesThatCannotBeKeptStopTheRenameBeforeIt) {
    testing::StuckFolder in_the_way(dir / old_launcher_name);
    if (!in_the_way.ready()) GTEST_SKIP() << "cannot make a file immutable here";
    const std::string sha = put_file(server.path(), fresh);

    auto outcome = replace_launcher(executable, naming(sha), fetcher, SwapForm::one_rename);

    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    const std::string text = error_text(std::get<UpdateError>(outcome));
    EXPECT_EQ(text.rfind(platform::display(dir / old_launcher_name) + ": ", 0), 0u) << text;
    EXPECT_EQ(read_all(executable), running);
}

TEST_F(ReplaceLauncher, UnreadableExecutableNamesItsPath) {
    // The running file has to be read to compare hashes. When that fails the error is a plain
    // Message with the path, not a File entry, and nothing is fetched.
    fs::path missing = dir / "gone.exe";

    auto outcome = replace_launcher(missing, naming(sha256_hex(running)), fetcher);

    ASSERT_TRUE(std::holds_alternative<UpdateError>(outcome));
    const auto* message = std::get_if<UpdateError::Message>(&std::get<UpdateError>(outcome).kind);
    // Must be fatal: the next check dereferences the pointer.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text.rfind(platform::display(missing) + ": ", 0), 0u) << message->text;
    EXPECT_TRUE(fetcher.requests().empty());
}

// --- what a swap cut between its two moves leaves ------------------------------

TEST(RecoverLauncherName, ALeftoverTakesTheRecordedNameWhenNothingHasIt) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;  // "launcher.swap" is the record
        const char* running;                        // the leftover that was started
        const char* path;                           // the path returned
        std::map<std::string, std::string> after;
    };
    // A record holds the bare file name the launcher ran under, ended by a newline.
    const std::string record_launcher = "launcher.exe\n";
    // Whichever leftover was started takes the recorded name, so old or new bytes may end up
    // there, and the other leftover stays. If the name is already taken, no file moves. A record
    // with a path in it, or with a leftover's own name in any case, is ignored, so recovery can't
    // move the launcher out of its folder or onto a leftover.
    const Case cases[] = {
        {"no record",
         {{"launcher.new.exe", "new"}},
         "launcher.new.exe",
         "launcher.new.exe",
         {{"launcher.new.exe", "new"}}},
        {"started as the new launcher",
         {{"launcher.swap", record_launcher}, {"launcher.new.exe", "new"}, {"launcher.old.exe", "old"}},
         "launcher.new.exe",
         "launcher.exe",
         {{"launcher.exe", "new"}, {"launcher.old.exe", "old"}}},
        {"started as the old launcher",
         {{"launcher.swap", record_launcher}, {"launcher.new.exe", "new"}, {"launcher.old.exe", "old"}},
         "launcher.old.exe",
         "launcher.exe",
         {{"launcher.exe", "old"}, {"launcher.new.exe", "new"}}},
        {"another name recorded",
         {{"launcher.swap", "Quenwold.exe\n"}, {"launcher.old.exe", "old"}},
         "launcher.old.exe",
         "Quenwold.exe",
         {{"Quenwold.exe", "old"}}},
        {"the recorded name has its file: the record is stale",
         {{"launcher.swap", record_launcher}, {"launcher.exe", "current"}, {"launcher.new.exe", "new"}},
         "launcher.new.exe",
         "launcher.new.exe",
         {{"launcher.exe", "current"}, {"launcher.new.exe", "new"}}},
        {"a record naming no plain file name is dropped",
         {{"launcher.swap", "../elsewhere.exe\n"}, {"launcher.new.exe", "new"}},
         "launcher.new.exe",
         "launcher.new.exe",
         {{"launcher.new.exe", "new"}}},
        {"a record naming a leftover is dropped",
         {{"launcher.swap", "Launcher.New.exe\n"}, {"launcher.old.exe", "old"}},
         "launcher.old.exe",
         "launcher.old.exe",
         {{"launcher.old.exe", "old"}}},
    };
    for (const Case& c : cases) {
        // A folder for each row, so files left by one can't show up in the next comparison.
        TempDir dir;
        for (const auto& [name, content] : c.before) ASSERT_TRUE(platform::write_file(dir / name, content));

        auto path = recover_launcher_name(dir / c.running);

        ASSERT_TRUE(path) << c.name << ": " << error_text(path.error());
        EXPECT_EQ(*path, dir / c.path) << c.name;
        std::map<std::string, std::string> after;
        // No row expects launcher.swap afterwards, so this also checks that the record is deleted
        // in each of them, whether it was used, stale or unusable.
        for (const auto& e : fs::directory_iterator(dir.path()))
            after[e.path().filename().string()] = read_all(e.path());
        EXPECT_EQ(after, c.after) << c.name;
    }
}

TEST(RecoverLauncherName, AFailedMoveBackSaysTheLauncherMustBeReinstalled) {
    TempDir dir;
    ASSERT_TRUE(platform::write_file(dir / swap_record_name, "launcher.exe\n"));
    // The running file is not where the system says: nothing can be moved.
    auto path = recover_launcher_name(dir / new_launcher_name);

    ASSERT_FALSE(path);
    // The message starts with the recorded name, the one the user would start, and not with the
    // leftover's.
    const std::string text = error_text(path.error());
    EXPECT_EQ(text.rfind(platform::display(dir / "launcher.exe") + ": ", 0), 0u) << text;
    EXPECT_NE(text.find("must be reinstalled"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(dir / swap_record_name)) << "kept for a leftover started later";
}

TEST(RemoveOldLauncher, DeletesTheLeftoverAndNothingElse) {
    TempDir dir;
    ASSERT_TRUE(platform::write_file(dir / old_launcher_name, "old"));
    ASSERT_TRUE(platform::write_file(dir / "launcher.exe", "current"));

    // The argument is the running launcher, and launcher.old.exe is looked for in the same folder.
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

TEST(RemoveOldLauncher, NeverDeletesTheRunningFileNorTheLastLauncher) {
    TempDir dir;
    // The three steps share one folder and build on each other: the old launcher has to survive
    // the first two for the last to have something to delete.
    ASSERT_TRUE(platform::write_file(dir / old_launcher_name, "old"));
    remove_old_launcher(dir / old_launcher_name);
    EXPECT_EQ(read_all(dir / old_launcher_name), "old") << "the running file";

    // A swap cut between its moves: nothing under the recorded name yet.
    ASSERT_TRUE(platform::write_file(dir / swap_record_name, "launcher.exe\n"));
    ASSERT_TRUE(platform::write_file(dir / new_launcher_name, "new"));
    remove_old_launcher(dir / new_launcher_name);
    EXPECT_EQ(read_all(dir / old_launcher_name), "old") << "maybe the only launcher left";

    // Now the recorded name has its file, so the old launcher is no longer needed and goes, even
    // if the record is still there.
    ASSERT_TRUE(platform::write_file(dir / "launcher.exe", "current"));
    remove_old_launcher(dir / "launcher.exe");
    EXPECT_FALSE(fs::exists(dir / old_launcher_name));
}

TEST(RemoveOldLauncher, GivesUpSilentlyOnWhatCannotBeDeleted) {
    TempDir dir;
    // A folder with content stands in for a file the system won't delete. Nothing is returned or
    // thrown, so the only sign of the failure is that the folder is still there.
    fs::create_directories(dir / old_launcher_name / "in-the-way");

    remove_old_launcher(dir / "launcher.exe");

    EXPECT_TRUE(fs::exists(dir / old_launcher_name / "in-the-way"));
}

}  // namespace
}  // namespace quenwold
