/*
 * Runs whole updates against a server that is a local folder, and checks the published statuses,
 * the log, the requests and the files left on disk. In the UpdateRun fixture a test alters
 * manifest, calls publish to sign and write it, then run, and compares phases, log and the install
 * folder; a change to manifest reaches the server only with the next publish. Statuses come in
 * through the repaint callback, which reads the shared cell and appends to seen. Separate tests
 * call publish_status and publish_progress directly, or start the update on its worker thread.
 */
#include "worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "../../install/tests/support/folder_fetcher.hpp"
#include "../../install/tests/support/program_image.hpp"
#include "../../install/tests/support/temp_dir.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/log.hpp"
#include "quenwold/install/release_record.hpp"
#include "quenwold/install/state.hpp"
#include "quenwold/install/update_error.hpp"
#include "quenwold/install/utc_time.hpp"
#include "quenwold/install/verified_record.hpp"
#include "support/shell.hpp"
#include "support/signed_release.hpp"

namespace quenwold {
namespace {

using testing::FolderFetcher;
using testing::manifest_json;
using testing::publish_manifest;
using testing::put_file;
using testing::read_all;
using testing::ScopedEnv;
using testing::SigningKey;
using testing::TempDir;
namespace fs = std::filesystem;

// A status as one readable line, with the parts status_text leaves out.
std::string describe(const Status& status) {
    // The four alternatives that carry data are handled first, because the table of names further
    // down has only empty strings for them.
    if (const auto* d = std::get_if<Downloading>(&status))
        return "Downloading " + std::to_string(d->done) + "/" + std::to_string(d->total);
    if (const auto* u = std::get_if<UpToDate>(&status)) return "UpToDate " + u->version + ": " + u->notes;
    if (const auto* u = std::get_if<Unreachable>(&status)) return "Unreachable: " + u->detail;
    if (const auto* f = std::get_if<Failed>(&status)) return "Failed: " + f->message;
    // Indexed by the position of the alternative in Status, so it has to follow that order. The
    // empty entries at 2, 3, 4 and 6 belong to the alternatives already returned above; adding or
    // moving an alternative means changing this table too.
    constexpr const char* names[] = {"Checking", "UpdatingLauncher", "", "",
                                     "",         "Unsigned",         "", "StartingNewLauncher"};
    return names[status.index()];
}

// The messages of launcher.log, without their time stamps; the run's
// duration in its summary line reads N.
std::vector<std::string> log_messages(const fs::path& home) {
    std::istringstream in(read_all(home / "logs" / "launcher.log"));
    std::vector<std::string> out;
    // Only a line of exactly this shape is changed: "fetched 13 bytes, reused 0 bytes in 42 ms"
    // becomes "fetched 13 bytes, reused 0 bytes in N ms", so the byte counts can still be
    // compared.
    static const std::regex duration("^(fetched [0-9]+ bytes, reused [0-9]+ bytes in )[0-9]+( ms)$");
    // The time stamp is taken to end at the first space. A line without a space is kept whole,
    // since npos + 1 wraps round to 0.
    for (std::string line; std::getline(in, line);)
        out.push_back(std::regex_replace(line.substr(line.find(' ') + 1), duration, "$1N$2"));
    return out;
}

// Polls every 10 ms for about ten seconds at most, then asks done once more for the result. done
// is called many times, so it must be cheap and free of side effects.
template <class Done>
bool wait_for(Done done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// One installation with its update server in local folders, a log in a temp
// home, and every published status recorded through the repaint request.
class UpdateRun : public ::testing::Test {
public:
    // Members are constructed before SetUp, so QUENWOLD_HOME already names the temp home when
    // init_log runs.
    void SetUp() override {
        init_log("Quenwold");
        ASSERT_TRUE(platform::write_file(executable, launcher_bytes));
        manifest.version = "1.4.2";
        manifest.build = "1042";
        manifest.notes = "Fixed the bridge.";
        // The release names the very launcher that is on disk, so by default the launcher step
        // finds nothing to replace. Tests of a launcher update put another entry here.
        manifest.launcher = FileEntry{"launcher.exe", sha256_hex(launcher_bytes), launcher_bytes.size()};
        // "the game" is 8 bytes and "alpha" is 5, which makes the 13 bytes that the progress and
        // summary checks expect.
        manifest.game = {game_file("quenwold.exe", "the game"), game_file("data/a.pak", "alpha")};
    }

    // The content is put on the server at once, under the hash that goes into the entry, while the
    // manifest that names it waits for publish().
    FileEntry game_file(std::string path, std::string_view content) {
        return FileEntry{std::move(path), put_file(server.path(), content), content.size()};
    }
    // Writes the manifest and a matching signature over whatever was there. Call it again after
    // every change to manifest.
    void publish() { publish_manifest(server.path(), manifest_json(manifest), key); }

    // Built anew for each run, so a test sets min_serial, offline_play and the other switches
    // before calling run(). The callbacks capture the fixture, so a run on another thread must end
    // before the test does.
    UpdateDeps deps() {
        return UpdateDeps{
            .fetcher = fetcher,
            .manifest_key = key.public_hex(),
            .min_serial = min_serial,
            .trust_verified_files = trust_verified_files,
            .offline_play = offline_play,
            .product = "quenwold",
            .channel = "live",
            .manifest_folder = "",
            .release_record_file = "serial.json",
            .executable_path = [this] { return executable_path; },
            .install_root = [this] { return root.path(); },
            .start_process = [this](const platform::Path& program) -> Expected<void, std::string> {
                // Records the program and reports success without starting anything. Together with
                // exit_process, which here returns to its caller, this lets a test look at what a
                // launcher handover would have done.
                started.push_back(program);
                return {};
            },
            .exit_process = [this](int status) { exits.push_back(status); },
            .signature_retry_ms = 0,
        };
    }
    // Runs on the calling thread, so once it returns a test may read seen without the lock.
    void run() { run_update(cell, repaint, deps()); }

    // The recorded statuses with every stretch of progress reports as one "Downloading".
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const std::string& s : seen_so_far()) {
            std::string phase = s.starts_with("Downloading ") ? "Downloading" : s;
            // Only repeats of "Downloading" are folded: "Downloading 8/13" followed by
            // "Downloading 13/13" gives one entry. Any other status recorded twice in a row shows
            // twice, so a status published once too often fails the comparison.
            if (out.empty() || out.back() != phase || phase != "Downloading") out.push_back(phase);
        }
        return out;
    }
    std::vector<std::string> log() const { return log_messages(home.path()); }

    // The order of these members matters, as later ones are initialised from earlier ones:
    // home_env from home, fetcher from server, executable from root and executable_path from
    // executable.
    TempDir home;
    ScopedEnv home_env{"QUENWOLD_HOME", home.path().string()};
    TempDir root;
    TempDir server;
    SigningKey key;
    std::shared_ptr<FolderFetcher> fetcher = std::make_shared<FolderFetcher>(server.path());
    fs::path executable = root / "launcher.exe";
    // What the run is told about its own path; empty stands for a system that could not tell. It
    // can differ from executable, which is the launcher's usual place in the install.
    std::optional<fs::path> executable_path = executable;
    std::string launcher_bytes = "the running launcher";
    Manifest manifest;
    std::vector<fs::path> started;
    std::vector<int> exits;
    std::uint64_t min_serial = 0;
    bool trust_verified_files = false;
    bool offline_play = false;

    // A copy of seen, for a test that looks while a run on another thread reports.
    std::vector<std::string> seen_so_far() const {
        std::lock_guard guard(seen_lock);
        return seen;
    }

    SharedStatusCell cell = std::make_shared<StatusCell>();
    // Mutable so that the const readers, seen_so_far and through it phases, can take it.
    mutable std::mutex seen_lock;
    std::vector<std::string> seen;     // guarded by seen_lock while a run is under way
    std::vector<RunFacts> facts_seen;  // each change of the facts, with seen_lock
    RepaintHandle repaint{[this] {
        // The cell is read before seen_lock is taken, so nothing that view does happens with
        // seen_lock held.
        CellView now = view(*cell);
        std::lock_guard guard(seen_lock);
        // A frame asked for by a change of the facts alone is not a status.
        if (facts_seen.empty() || facts_seen.back() != now.facts) {
            facts_seen.push_back(now.facts);
            // When the facts changed but the status reads as before, only the facts are recorded.
            // When both changed, or seen is empty because a test cleared it, control falls through
            // and the status is recorded too.
            if (!seen.empty() && seen.back() == describe(now.status)) return;
        }
        seen.push_back(describe(now.status));
    }};
};

TEST_F(UpdateRun, FirstRunInstallsTheGame) {
    publish();
    run();

    EXPECT_EQ(phases(), (std::vector<std::string>{"Checking", "UpdatingLauncher", "Downloading",
                                                  "UpToDate 1.4.2: Fixed the bridge."}));
    // The entry just before the final status: progress has to reach the full total, 8 + 5 bytes,
    // before the run calls itself up to date.
    EXPECT_EQ(seen[seen.size() - 2], "Downloading 13/13");
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Checking for updates...", "release 1.4.2 (build 1042)", "Updating the launcher...",
                         "fetched 13 bytes, reused 0 bytes in N ms", "Up to date (version 1.4.2)"}));
    // The manifest comes first, then its signature, then the game files in the manifest's order.
    // The launcher is not asked for, since the one on disk already has the release's hash.
    EXPECT_EQ(fetcher->requests(), (std::vector<std::string>{"manifest.json", "manifest.json.sig",
                                                             "files/" + manifest.game[0].sha256,
                                                             "files/" + manifest.game[1].sha256}));
    EXPECT_EQ(read_all(root / "game" / "1042" / "data" / "a.pak"), "alpha");
    EXPECT_EQ(load_state(root.path()).current, "1042");
    EXPECT_EQ(snapshot(*cell), Status(UpToDate{"1.4.2", "Fixed the bridge."}));
    EXPECT_FALSE(fs::exists(root / verified_record_file_name)) << "written without the setting";
}

TEST_F(UpdateRun, AlreadyCurrentRunDownloadsNothing) {
    publish();
    run();
    // Clears the first run's statuses and requests so that the checks see the second run alone.
    // The log file is not cleared, which is why "Checking for updates..." is counted twice below.
    seen.clear();
    fetcher->clear_requests();

    run();

    EXPECT_EQ(phases(), (std::vector<std::string>{"Checking", "UpdatingLauncher",
                                                  "UpToDate 1.4.2: Fixed the bridge."}));
    EXPECT_EQ(fetcher->requests(), (std::vector<std::string>{"manifest.json", "manifest.json.sig"}));
    auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Checking for updates..."), 2);
}

// The summary counts what came over the network and what of the release was
// already there; a run that fetched nothing has none.
TEST_F(UpdateRun, TheSummaryLineCountsFetchedAndReusedBytes) {
    publish();
    run();
    manifest.version = "1.4.3";
    // The new content is 13 bytes and has to be fetched, while the 8 bytes of quenwold.exe are
    // unchanged: hence "fetched 13 bytes, reused 8 bytes" although the build number stays 1042.
    manifest.game[1] = game_file("data/a.pak", "alphabet soup");
    publish();

    run();

    const auto lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "fetched 13 bytes, reused 8 bytes in N ms");
    EXPECT_EQ(lines.back(), "Up to date (version 1.4.3)");
    // A third run finds everything in place, so the count of summary lines stays at the two from
    // the runs before it.
    run();
    const auto after = log();
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [](const std::string& l) { return l.starts_with("fetched "); }),
              2);
    EXPECT_EQ(after.back(), "Up to date (version 1.4.3)");
}

// The notes reach the screen once the manifest verifies, before any file is
// fetched; a hash mismatch leaves its next step beside the failure; the next
// run starts with neither.
TEST_F(UpdateRun, FactsForTheScreenAsTheRunLearnsThem) {
    publish();
    std::optional<std::string> notes_while_downloading;
    // Looks at the cell from inside the run, at the moment a game file is asked for, which is the
    // only way to see that the notes were already published by then.
    fetcher->before_fetch = [&](std::string_view name) {
        if (name.starts_with("files/")) notes_while_downloading = view(*cell).facts.notes;
    };
    // Puts other bytes under the hash of "alpha", so the fetch itself succeeds and only the hash
    // comparison can fail.
    ASSERT_TRUE(platform::write_file(server / "files" / manifest.game[1].sha256, "not alpha"));

    run();

    EXPECT_EQ(notes_while_downloading, "Fixed the bridge.");
    const CellView failed = view(*cell);
    ASSERT_TRUE(std::holds_alternative<Failed>(failed.status)) << describe(failed.status);
    EXPECT_EQ(std::get<Failed>(failed.status).message, "data/a.pak: " + std::string(hash_differs_reason));
    EXPECT_EQ(failed.facts.next_step, NextStep::wrong_file_on_server);
    // The log ends with the failure message alone; the next step is visible only through the
    // facts.
    EXPECT_EQ(log().back(), "The update failed: data/a.pak: " + std::string(hash_differs_reason))
        << "the next step is no part of the log";

    fetcher->before_fetch = nullptr;
    // This run stops before it has a manifest, so any notes or next step still in the facts could
    // only be left over from the run before. They have to equal a default RunFacts.
    fetcher->failures["manifest.json"] = "could not connect";
    run();
    EXPECT_EQ(view(*cell).facts, RunFacts{});
}

// With the server out of reach, the installed build is playable only with the
// setting, its kept pair intact and every file as that manifest names it.
TEST_F(UpdateRun, OfflinePlayOnlyForAnIntactInstalledBuild) {
    // damage is applied after a complete install and before the server goes out of reach, so each
    // case differs from a playable build in one respect only.
    struct Case {
        const char* name;
        bool setting;
        std::function<void(UpdateRun&)> damage;
        bool playable;
    };
    const Case cases[] = {
        {"intact", true, [](UpdateRun&) {}, true},
        {"without the setting", false, [](UpdateRun&) {}, false},
        {"a file changed", true,
         [](UpdateRun& t) {
             // "alphb" has the same five bytes of length as "alpha", so a comparison of sizes
             // would miss the change and only the content gives it away.
             ASSERT_TRUE(platform::write_file(t.root / "game" / "1042" / "data" / "a.pak", "alphb"));
         },
         false},
        {"a file missing", true, [](UpdateRun& t) { fs::remove(t.root / "game" / "1042" / "quenwold.exe"); },
         false},
        {"the kept manifest changed", true,
         [](UpdateRun& t) {
             // One added space leaves the JSON meaning the same but changes the signed bytes, so
             // the kept signature no longer fits the kept manifest.
             auto kept = platform::read_file(t.root / "manifest.json");
             ASSERT_TRUE(kept);
             ASSERT_TRUE(platform::write_file(t.root / "manifest.json", *kept + " "));
         },
         false},
        {"another build current", true,
         [](UpdateRun& t) {
             // State takes the current build first and the previous one second. The kept manifest
             // is for 1042 while the current build now reads 999, so the two do not belong
             // together.
             ASSERT_TRUE(save_state(t.root.path(), State{"999", "1042"}));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the install so that no damage carries over from the case before. The launcher
        // lies in the same folder and has to be written again.
        for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
        ASSERT_TRUE(platform::write_file(executable, launcher_bytes));
        // The server must answer again for the install that opens each case; the failure is put
        // back after the damage is done.
        fetcher->failures.clear();
        offline_play = c.setting;
        publish();
        run();
        ASSERT_EQ(snapshot(*cell), Status(UpToDate{"1.4.2", "Fixed the bridge."}));
        c.damage(*this);
        fetcher->failures["manifest.json"] = "could not connect";

        run();

        const CellView after = view(*cell);
        // The status is the same in every case. Whether the player may start the game anyway is
        // told by facts.offline_play alone.
        EXPECT_EQ(after.status, Status(Unreachable{"could not connect"}));
        EXPECT_EQ(after.facts.offline_play, c.playable);
        if (c.playable) {
            EXPECT_EQ(after.facts.notes, "Fixed the bridge.");
        }
    }
}

// The setting reaches the installation: the first run records the files it
// installed, the next finds them by that record and reads none.
TEST_F(UpdateRun, TrustingVerifiedFilesTheNextRunReadsNoGameFile) {
    // Set before the first run, because that run has to write the record which the second one
    // relies on.
    trust_verified_files = true;
    publish();
    run();
    EXPECT_TRUE(fs::exists(root / verified_record_file_name));
    run();
    // The log holds both runs, so a count of one shows that the first run, which had no record
    // yet, did not claim to have skipped the reading.
    auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "every game file matches verified.json; none was read"),
              1);
    EXPECT_EQ(snapshot(*cell), Status(UpToDate{"1.4.2", "Fixed the bridge."}));
}

TEST_F(UpdateRun, UnknownOwnPathSkipsTheLauncherStep) {
    // The manifest also names a launcher that the server lacks, so any attempt at the launcher
    // step would show up as a failure or as a fifth request.
    executable_path.reset();
    manifest.launcher.sha256 = sha256_hex("a launcher we do not have");
    publish();

    run();

    EXPECT_EQ(phases(),
              (std::vector<std::string>{"Checking", "Downloading", "UpToDate 1.4.2: Fixed the bridge."}));
    EXPECT_EQ(log(), (std::vector<std::string>{"Checking for updates...", "release 1.4.2 (build 1042)",
                                               "fetched 13 bytes, reused 0 bytes in N ms",
                                               "Up to date (version 1.4.2)"}));
    EXPECT_EQ(fetcher->requests().size(), 4u) << "manifest, signature and the two game files";
}

TEST_F(UpdateRun, NewLauncherIsStartedAndTheProcessLeaves) {
    // The content has to look like a program for this system, since a launcher that does not is
    // refused, as the LauncherForTheOtherSystem case shows.
    const std::string fresh = testing::program_for_this_system("the next launcher");
    manifest.launcher = FileEntry{"launcher.exe", put_file(server.path(), fresh), fresh.size()};
    publish();

    run();

    EXPECT_EQ(phases(), (std::vector<std::string>{"Checking", "UpdatingLauncher", "StartingNewLauncher"}));
    EXPECT_EQ(log(), (std::vector<std::string>{"Checking for updates...", "release 1.4.2 (build 1042)",
                                               "Updating the launcher...", "Starting the new launcher..."}));
    // The program started is the one at the launcher's usual path, which by now holds the new
    // bytes. exit_process only records here, so the missing game folder also shows that the run
    // stops after calling it.
    EXPECT_EQ(started, (std::vector<fs::path>{executable}));
    EXPECT_EQ(exits, (std::vector<int>{0}));
    EXPECT_EQ(read_all(executable), fresh);
    EXPECT_FALSE(fs::exists(root / "game")) << "no game file before the new launcher runs";
}

TEST_F(UpdateRun, NewLauncherThatWillNotStartEndsTheRun) {
    // Headers of a program for this system and nothing behind them, so the system refuses to run it.
    const std::string fresh = testing::program_for_this_system("not a program");
    manifest.launcher = FileEntry{"launcher.exe", put_file(server.path(), fresh), fresh.size()};
    publish();
    // Only start_process is the real one. exit_process still records, so the test survives if the
    // run should ask to leave, and the empty exits can be checked.
    UpdateDeps real_start = deps();
    real_start.start_process = [](const platform::Path& p) { return platform::start_process(p, {}, {}); };

    run_update(cell, repaint, std::move(real_start));

    ASSERT_EQ(phases().size(), 4u);
    EXPECT_EQ(phases()[2], "StartingNewLauncher");
    const std::string failed = phases()[3];
    // rfind with position 0 matches only at the start, so it yields 0 exactly when the text begins
    // with this prefix. The system's own wording follows and differs between systems, so it is not
    // compared.
    EXPECT_EQ(failed.rfind("Failed: the new launcher would not start: ", 0), 0u) << failed;
    EXPECT_NE(failed.find(" (os error "), std::string::npos) << failed;
    EXPECT_TRUE(exits.empty());
    // The log repeats the status message in full, so the expected line is made by replacing
    // "Failed: " with the log's own opening.
    EXPECT_EQ(log().back(), "The update failed: " + failed.substr(std::string("Failed: ").size()));
    EXPECT_EQ(read_all(executable), fresh) << "the next start runs the new launcher";
}

TEST_F(UpdateRun, RetryAfterUnreachableChecksAfresh) {
    publish();
    fetcher->failures["manifest.json"] = "could not connect";
    run();
    fetcher->failures.clear();

    run();

    EXPECT_EQ(phases(), (std::vector<std::string>{"Checking", "Unreachable: could not connect", "Checking",
                                                  "UpdatingLauncher", "Downloading",
                                                  "UpToDate 1.4.2: Fixed the bridge."}));
    auto requests = fetcher->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "manifest.json"), 2);
    EXPECT_EQ(log()[0], "Checking for updates...");
    // The unreachable run logs three lines, the check, the unreachable message and its detail, so
    // the second run begins at index 3.
    EXPECT_EQ(log()[3], "Checking for updates...");
}

// A publish under way: the new signature is up beside the old manifest, and
// the new manifest lands before the second look.
TEST_F(UpdateRun, ASignatureThatDoesNotVerifyIsFetchedOnceMoreWithTheManifest) {
    // The first publish is there only to be overwritten. The second writes the manifest and
    // signature of 1.4.3, and putting old_document back leaves the signature of 1.4.3 beside the
    // manifest of 1.4.2.
    publish();
    const std::string old_document = manifest_json(manifest);
    manifest.version = "1.4.3";
    const std::string new_document = manifest_json(manifest);
    publish();
    ASSERT_TRUE(platform::write_file(server / "manifest.json", old_document));
    int manifests = 0;
    fetcher->before_fetch = [&](std::string_view name) {
        // Counts requests for the manifest only, since the left side is tested first. The swap
        // happens in the hook ahead of the second fetch, so that fetch already gets the new
        // document.
        if (name == "manifest.json" && ++manifests == 2) {
            ASSERT_TRUE(platform::write_file(server / "manifest.json", new_document));
        }
    };

    run();

    EXPECT_EQ(phases(), (std::vector<std::string>{"Checking", "UpdatingLauncher", "Downloading",
                                                  "UpToDate 1.4.3: Fixed the bridge."}));
    const auto requests = fetcher->requests();
    ASSERT_GE(requests.size(), 4u);
    // Both files are asked for again, not just the signature. With only a fresh signature the old
    // manifest would still not verify.
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 4),
              (std::vector<std::string>{"manifest.json", "manifest.json.sig", "manifest.json",
                                        "manifest.json.sig"}));
    EXPECT_EQ(log()[1], "release 1.4.3 (build 1042)");
}

TEST_F(UpdateRun, ASecondRunOnTheInstallWaitsForTheLockStillChecking) {
    publish();
    // The test itself plays the other launcher by holding the install's lock file.
    auto held = platform::FileLock::acquire(root / "launcher.lock");
    ASSERT_TRUE(held) << held.error();
    // No ASSERT may stand between here and the join: it would return from the test and destroy a
    // joinable thread, which ends the whole program. What the run shows while waiting is therefore
    // copied now and compared later.
    std::thread second([&] { run(); });
    // Gives the run time to fetch the manifest and signature and to reach the lock. The copies
    // taken next are only meaningful once it is waiting there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<std::string> while_waiting = phases();
    const std::vector<std::string> asked = fetcher->requests();
    const RunFacts facts_while_waiting = view(*cell).facts;
    { auto released = std::move(*held); }
    // The block above has released the lock by moving it into a local that ends at the brace.
    // Joining while the lock was still held would mean waiting for a run that waits for this
    // thread.
    second.join();

    EXPECT_EQ(while_waiting, (std::vector<std::string>{"Checking"}));
    EXPECT_TRUE(facts_while_waiting.waiting_for_other_launcher);
    EXPECT_FALSE(view(*cell).facts.waiting_for_other_launcher);
    // The lock is taken only after the manifest and signature are in hand, so these two requests
    // are made while waiting and no game file is.
    EXPECT_EQ(asked, (std::vector<std::string>{"manifest.json", "manifest.json.sig"}));
    EXPECT_EQ(snapshot(*cell), Status(UpToDate{"1.4.2", "Fixed the bridge."}));
    EXPECT_EQ(read_all(root / "launcher.lock"), "") << "never written";
}

// Killed between the two moves of a swap: the launcher's name holds nothing,
// and the player starts the new launcher that was left.
TEST_F(UpdateRun, ALeftoverOfACutSwapTakesTheLaunchersNameBack) {
    fs::remove(executable);
    // The running program is the leftover with the new name, and its bytes are those the manifest
    // names, so nothing has to be downloaded for the launcher; it only has to get its name back.
    executable_path = root / "launcher.new.exe";
    ASSERT_TRUE(platform::write_file(*executable_path, launcher_bytes));
    ASSERT_TRUE(platform::write_file(root / "launcher.old.exe", "the launcher before"));
    // The swap file holds the name that the launcher is to take back.
    ASSERT_TRUE(platform::write_file(root / "launcher.swap", "launcher.exe\n"));
    publish();

    run();

    EXPECT_EQ(phases(), (std::vector<std::string>{"Checking", "UpdatingLauncher", "Downloading",
                                                  "UpToDate 1.4.2: Fixed the bridge."}));
    // The launcher's own name is filled again with the bytes that ran under the leftover's name,
    // and both traces of the swap that are checked below are gone.
    EXPECT_EQ(read_all(executable), launcher_bytes);
    for (const char* gone : {"launcher.new.exe", "launcher.swap"})
        EXPECT_FALSE(fs::exists(root / gone)) << gone;
}

struct FailureCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::function<void(UpdateRun&)> arrange;  // runs after the release is published
    std::vector<std::string> phases;
    std::vector<std::string> log;
    // An empty list means the requests are not compared, not that none are expected.
    std::vector<std::string> requests;  // checked when given
};

// Found by GoogleTest when it prints a parameter. Without it a failing case would be shown as raw
// bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateRunFailure : public UpdateRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateRunFailure, PublishesOneFailureStatus) {
    const FailureCase& c = GetParam();
    publish();
    // Runs after the good release is out, so a case that alters the manifest has to publish again,
    // while one that sets min_serial or a fetch failure does not.
    c.arrange(*this);

    run();

    EXPECT_EQ(phases(), c.phases);
    EXPECT_EQ(log(), c.log);
    if (!c.requests.empty()) {
        EXPECT_EQ(fetcher->requests(), c.requests);
    }
    EXPECT_TRUE(started.empty());
    // Holds for every case: whatever goes wrong, no build is marked as current.
    EXPECT_FALSE(load_state(root.path()).current);
}

const std::string checking = "Checking for updates...";
// Has to agree with the version and build that SetUp gives the manifest.
const std::string release_line = "release 1.4.2 (build 1042)";
const std::string updating = "Updating the launcher...";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRunFailure,
    ::testing::Values(
        FailureCase{"ManifestUnreachable",
                    [](UpdateRun& t) { t.fetcher->failures["manifest.json"] = "could not connect"; },
                    {"Checking", "Unreachable: could not connect"},
                    {checking, "Can't reach the Quenwold server", "detail: could not connect"},
                    {"manifest.json"}},
        FailureCase{
            "ThrownInsideTheRun",
            [](UpdateRun& t) { t.fetcher->before_fetch = [](std::string_view) { throw std::bad_alloc(); }; },
            {"Checking", "Failed: the update stopped: out of memory"},
            {checking, "The update failed: the update stopped: out of memory"},
            {"manifest.json"}},
        FailureCase{"SignatureUnreachable",
                    [](UpdateRun& t) { t.fetcher->failures["manifest.json.sig"] = "timed out"; },
                    {"Checking", "Unreachable: timed out"},
                    {checking, "Can't reach the Quenwold server", "detail: timed out"},
                    {"manifest.json", "manifest.json.sig"}},
        FailureCase{
            "SignedByAnotherKey",
            [](UpdateRun& t) { publish_manifest(t.server.path(), manifest_json(t.manifest), SigningKey()); },
            {"Checking", "Unsigned"},
            {checking, "This update is not signed by Quenwold. Not installing it."},
            {"manifest.json", "manifest.json.sig", "manifest.json", "manifest.json.sig"}},
        FailureCase{"SignatureNotText",
                    [](UpdateRun& t) {
                        // The raw signature bytes instead of their hexadecimal text.
                        std::string document = manifest_json(t.manifest);
                        // The raw signature is 64 bytes, where the published text has 128 digits
                        // and a line feed. An ASSERT in a lambda leaves only the lambda, so the
                        // test goes on after a failed write.
                        ASSERT_TRUE(
                            platform::write_file(t.server / "manifest.json.sig", t.key.sign(document)));
                    },
                    {"Checking", "Unsigned"},
                    {checking, "This update is not signed by Quenwold. Not installing it."},
                    {}},
        FailureCase{"FileOutsideTheInstall",
                    [](UpdateRun& t) {
                        // The manifest is properly signed, so only the path check can refuse it.
                        // The refusal comes before the release line is logged and before any file
                        // is asked for.
                        t.manifest.game.push_back(FileEntry{"../evil.dll", sha256_hex("evil"), 4});
                        t.publish();
                    },
                    {"Checking", "Failed: a file outside the install: ../evil.dll"},
                    {checking, "The update failed: a file outside the install: ../evil.dll"},
                    {"manifest.json", "manifest.json.sig"}},
        FailureCase{"LauncherFetchFails",
                    [](UpdateRun& t) {
                        // The hash differs from the launcher on disk, which forces a fetch, and
                        // the failure is registered under that same hash. The run ends at the
                        // launcher, so no "Downloading" appears.
                        t.manifest.launcher.sha256 = sha256_hex("a launcher the server lacks");
                        t.publish();
                        t.fetcher->failures["files/" + t.manifest.launcher.sha256] = "HTTP status 404";
                    },
                    {"Checking", "UpdatingLauncher", "Failed: launcher.exe: HTTP status 404"},
                    {checking, release_line, updating, "The update failed: launcher.exe: HTTP status 404"},
                    {}},
        FailureCase{"GameFileFails",
                    [](UpdateRun& t) {
                        // The failing file is the second in the list, so the progress has already
                        // been shown when the run fails. A failed run logs no summary of fetched
                        // bytes.
                        t.fetcher->failures["files/" + t.manifest.game[1].sha256] = "HTTP status 500";
                    },
                    {"Checking", "UpdatingLauncher", "Downloading", "Failed: data/a.pak: HTTP status 500"},
                    {checking, release_line, updating, "The update failed: data/a.pak: HTTP status 500"},
                    {}},
        // With nothing installed there is nothing to play instead.
        FailureCase{
            "ExpiredWithNothingInstalled",
            [](UpdateRun& t) {
                // The reason goes to the log in its own line, ahead of the failure. With a release
                // installed, the same refusal ends in "Up to date" instead, as
                // AnOlderReplayedOrExpiredReleaseChangesNothing shows.
                t.manifest.serial = 1;
                t.manifest.expires = *parse_utc_time("2001-01-01T00:00:00Z");
                t.publish();
            },
            {"Checking",
             "Failed: this release expired on 2001-01-01T00:00:00Z; the server has not published a newer "
             "one"},
            {checking, release_line,
             "not installing release 1.4.2 (build 1042): it expired on 2001-01-01T00:00:00Z",
             "The update failed: this release expired on 2001-01-01T00:00:00Z; the server has not "
             "published a newer one"},
            {"manifest.json", "manifest.json.sig"}},
        FailureCase{
            "BelowTheBuildsLowestSerial",
            [](UpdateRun& t) {
                // deps() reads min_serial when the run starts, which is after this. The floor
                // built into the launcher counts like an installed serial although nothing is
                // installed: 9 < 10 is refused in the same words.
                t.min_serial = 10;
                t.manifest.serial = 9;
                t.publish();
            },
            {"Checking", "Failed: this release is older than the installed one"},
            {checking, release_line,
             "not installing release 1.4.2 (build 1042): older than the installed one (serial 9 < 10)",
             "The update failed: this release is older than the installed one"},
            {"manifest.json", "manifest.json.sig"}},
        // Signed by the studio, but for another of its games or the other system.
        FailureCase{"ForAnotherProduct",
                    [](UpdateRun& t) {
                        // The platform is set to the right one, so the product alone is what
                        // refuses the release.
                        t.manifest.product = "othergame";
                        t.manifest.platform = std::string(platform::platform_name());
                        t.publish();
                    },
                    {"Checking", "Failed: this release is for othergame " +
                                     std::string(platform::platform_name()) + ", not for this launcher"},
                    {checking, release_line,
                     "The update failed: this release is for othergame " +
                         std::string(platform::platform_name()) + ", not for this launcher"},
                    {"manifest.json", "manifest.json.sig"}},
        FailureCase{"ForTheOtherPlatform",
                    [](UpdateRun& t) {
                        // The other way round: the product fits and only the platform name does
                        // not.
                        t.manifest.product = "quenwold";
                        t.manifest.platform = "macos-arm64";
                        t.publish();
                    },
                    {"Checking", "Failed: this release is for quenwold macos-arm64, not for this launcher"},
                    {checking, release_line,
                     "The update failed: this release is for quenwold macos-arm64, not for this launcher"},
                    {"manifest.json", "manifest.json.sig"}},
        FailureCase{"LauncherForTheOtherSystem",
                    [](UpdateRun& t) {
                        // Hash and size are right, so the download goes through and only the look
                        // at the program's format refuses it. That is why "UpdatingLauncher" comes
                        // before the failure.
                        const std::string other = testing::program_for_the_other_system("launcher");
                        t.manifest.launcher =
                            FileEntry{"launcher.exe", put_file(t.server.path(), other), other.size()};
                        t.publish();
                    },
                    {"Checking", "UpdatingLauncher",
                     "Failed: the release's launcher is not a program for this system"},
                    {checking, release_line, updating,
                     "The update failed: the release's launcher is not a program for this system"},
                    {}},
        FailureCase{"NoSerialWhereTheBuildNeedsOne",
                    [](UpdateRun& t) { t.min_serial = 10; },
                    {"Checking", "Failed: this release is older than the installed one"},
                    {checking, release_line,
                     "not installing release 1.4.2 (build 1042): it has no serial, and the installed one has "
                     "serial 10",
                     "The update failed: this release is older than the installed one"},
                    {"manifest.json", "manifest.json.sig"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Release 7 is installed. A release for another game or system, or one whose
// launcher the system could not start, shows as a failure (Play is offered
// only once a release installs) and changes nothing: not the launcher, not
// the game, not the serial, so the corrected release installs next.
TEST_F(UpdateRun, AReleaseForAnotherTargetChangesNothingAndTheCorrectedOneInstalls) {
    manifest.version = "7";
    manifest.build = "700";
    manifest.serial = 7;
    publish();
    run();
    ASSERT_EQ(snapshot(*cell), Status(UpToDate{"7", "Fixed the bridge."}));
    // The exact bytes of the state and of the release record, taken while release 7 is installed,
    // to be compared after every refused release.
    const std::string state = read_all(root / "launcher.json"), record = read_all(root / "serial.json");
    const std::string other_system = testing::program_for_the_other_system("launcher build 8");

    struct Case {
        const char* name;
        std::function<void(Manifest&)> change;
        std::string failure;
    };
    const Case cases[] = {
        {"another product", [](Manifest& m) { m.product = "othergame"; },
         "this release is for othergame, not for this launcher"},
        {"another platform",
         [](Manifest& m) {
             m.product = "quenwold";
             // Picks whichever of the two names is not this system's, so the case is a mismatch on
             // both.
             m.platform = platform::platform_name() == linux_x64 ? windows_x64 : linux_x64;
         },
         std::string("this release is for quenwold ") +
             std::string(platform::platform_name() == linux_x64 ? windows_x64 : linux_x64) +
             ", not for this launcher"},
        {"a launcher for the other system",
         [&](Manifest& m) {
             m.launcher =
                 FileEntry{"launcher.exe", put_file(server.path(), other_system), other_system.size()};
         },
         "the release's launcher is not a program for this system"},
    };
    for (const Case& c : cases) {
        // Set anew in each round, together with the resets at its end, so that a case changes one
        // thing about an otherwise good release 8.
        manifest.version = "8";
        manifest.build = "800";
        manifest.serial = 8;
        c.change(manifest);
        publish();
        seen.clear();

        run();

        EXPECT_EQ(seen.back(), "Failed: " + c.failure) << c.name;
        EXPECT_EQ(log().back(), "The update failed: " + c.failure) << c.name;
        EXPECT_EQ(read_all(executable), launcher_bytes) << c.name;
        // Neither name may be left behind: a refused launcher must not be staged, and the running
        // one must not be moved aside.
        EXPECT_FALSE(fs::exists(root / new_launcher_name)) << c.name;
        EXPECT_FALSE(fs::exists(root / old_launcher_name)) << c.name;
        EXPECT_FALSE(fs::exists(root / "game" / "800")) << c.name;
        EXPECT_EQ(read_all(root / "launcher.json"), state) << c.name;
        EXPECT_EQ(read_all(root / "serial.json"), record) << c.name;
        EXPECT_TRUE(started.empty()) << c.name;
        // Undoes whatever the case changed. A product left over from one round would refuse the
        // next release for the wrong reason.
        manifest.product.reset();
        manifest.platform.reset();
        manifest.launcher = FileEntry{"launcher.exe", sha256_hex(launcher_bytes), launcher_bytes.size()};
    }

    // The corrected release, bound to this launcher.
    manifest.product = "quenwold";
    manifest.platform = std::string(platform::platform_name());
    publish();
    run();
    EXPECT_EQ(snapshot(*cell), Status(UpToDate{"8", "Fixed the bridge."}));
    // Serial 8 is free to install because the refused attempts did not record it. Had one of them
    // done so, this manifest would be turned away as a second one under the same serial.
    EXPECT_EQ(load_release_record(root.path())->serial, 8u);
}

// The Date header of the manifest's answer is the server's word: more than a
// day from the local clock, it adds a question to an expiry's log line, and
// it decides nothing.
TEST_F(UpdateRun, TheServersClockChangesWordsNeverTheDecision) {
    // The dates are made from the local clock, because it is the distance from that clock which
    // decides whether the question is added.
    const auto now = static_cast<std::int64_t>(platform::unix_time_seconds());
    const std::string expired_reason =
        "not installing release 1.4.2 (build 1042): it expired on 2001-01-01T00:00:00Z";
    const std::string question = " (is this computer's clock right?)";
    struct Case {
        const char* name;
        std::optional<std::int64_t> date;
        std::string reason;
    };
    // 3600 seconds is within a day, so the line stays plain; 2 * 86400 seconds is beyond it, so
    // the question follows. The last case lies years behind the local clock and gets the question
    // as well.
    const Case cases[] = {
        {"no date", std::nullopt, expired_reason},
        {"an hour behind", now - 3600, expired_reason},
        {"two days ahead", now + 2 * 86400, expired_reason + question},
        // The server's clock says the release has not expired yet.
        {"on the day it was fresh", *parse_utc_time("2000-12-31T12:00:00Z"), expired_reason + question},
    };
    manifest.expires = *parse_utc_time("2001-01-01T00:00:00Z");
    publish();
    for (const Case& c : cases) {
        fetcher->date = c.date;
        seen.clear();
        run();
        // The status is the same for every date: the server's clock adds words to the log and
        // never reaches the player's message.
        EXPECT_EQ(phases(), (std::vector<std::string>{"Checking",
                                                      "Failed: this release expired on "
                                                      "2001-01-01T00:00:00Z; the server has not "
                                                      "published a newer one"}))
            << c.name;
        const std::vector<std::string> lines = log();
        ASSERT_GE(lines.size(), 2u);
        // The reason is logged just before the failure line, so it is second from the end.
        EXPECT_EQ(lines[lines.size() - 2], c.reason) << c.name;
        EXPECT_FALSE(fs::exists(root / "game")) << c.name;
    }

    // A release that has not expired installs whatever the server's clock says.
    manifest.expires = now + 30 * 86400;
    publish();
    // Now the server's clock is far behind while the release runs for another 30 days by the local
    // one. It installs, and with no expiry to explain, the clock is not mentioned.
    fetcher->date = *parse_utc_time("2001-01-01T00:00:00Z");
    seen.clear();
    // The log still holds the questions from the cases above, so only lines added from here on are
    // searched.
    const std::size_t logged = log().size();
    run();
    EXPECT_EQ(snapshot(*cell), Status(UpToDate{"1.4.2", "Fixed the bridge."}));
    const std::vector<std::string> lines = log();
    for (std::size_t i = logged; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("clock"), std::string::npos) << lines[i];
}

// Release 7 is installed; a server that offers anything older, a second
// manifest under serial 7, one without a serial or one past its expiry
// changes nothing, and the player keeps playing 7.
TEST_F(UpdateRun, AnOlderReplayedOrExpiredReleaseChangesNothing) {
    manifest.version = "7";
    manifest.build = "700";
    manifest.notes = "Seven.";
    manifest.serial = 7;
    publish();
    run();
    ASSERT_EQ(snapshot(*cell), Status(UpToDate{"7", "Seven."}));
    // The record keeps the hash of the manifest's text beside the serial, which is what tells a
    // second manifest under serial 7 from the one installed.
    ASSERT_EQ(load_release_record(root.path()),
              (ReleaseRecord{7, sha256_hex(manifest_json(manifest)), "7", "Seven."}));
    // Every case and the closing release start from this copy, so no change adds up with another.
    const Manifest seven = manifest;
    const std::string state = read_all(root / "launcher.json"), record = read_all(root / "serial.json");
    const std::string old_launcher = "launcher L of release 5";

    struct Case {
        const char* name;
        std::function<void(Manifest&)> change;
        std::string reason;
    };
    const Case cases[] = {
        {"older",
         [&](Manifest& m) {
             // Everything about this release differs, the launcher too, so a run that acted on any
             // part of it before checking the serial would leave a trace in the files or the
             // requests.
             m.version = "5";
             m.build = "500";
             m.serial = 5;
             m.launcher =
                 FileEntry{"launcher.exe", put_file(server.path(), old_launcher), old_launcher.size()};
             m.game = {game_file("quenwold.exe", "the game of 5")};
         },
         "not installing release 5 (build 500): older than the installed one (serial 5 < 7)"},
        {"the same serial, another manifest", [](Manifest& m) { m.notes = "Seven, edited."; },
         "not installing release 7 (build 700): the installed release has the same serial (7) but another "
         "manifest"},
        {"no serial",
         [](Manifest& m) {
             // With a build of its own, the check for a game folder below can tell this release
             // from the installed one.
             m.serial.reset();
             m.build = "701";
         },
         "not installing release 7 (build 701): it has no serial, and the installed one has serial 7"},
        {"expired",
         [&](Manifest& m) {
             m.version = "8";
             m.build = "800";
             // The serial is higher than the installed one, so the expiry is the only ground for
             // refusing it.
             m.serial = 8;
             m.expires = *parse_utc_time("2001-01-01T00:00:00Z");
             m.launcher =
                 FileEntry{"launcher.exe", put_file(server.path(), old_launcher), old_launcher.size()};
         },
         "not installing release 8 (build 800): it expired on 2001-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        manifest = seven;
        c.change(manifest);
        publish();
        seen.clear();
        fetcher->clear_requests();
        const std::size_t logged = log().size();

        run();

        // The player sees the version and notes of the installed release, not those on offer: in
        // the second case the server says "Seven, edited." and the screen still says "Seven."
        EXPECT_EQ(phases(), (std::vector<std::string>{"Checking", "UpToDate 7: Seven."})) << c.name;
        const std::vector<std::string> lines = log();
        // Compares exactly the lines this run added: the check, the release on offer, the reason
        // for leaving it and the version that stays.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()),
                  (std::vector<std::string>{"Checking for updates...",
                                            "release " + manifest.version + " (build " + manifest.build + ")",
                                            c.reason, "Up to date (version 7)"}))
            << c.name;
        EXPECT_EQ(fetcher->requests(), (std::vector<std::string>{"manifest.json", "manifest.json.sig"}))
            << c.name;
        EXPECT_EQ(read_all(root / "launcher.json"), state) << c.name;
        EXPECT_EQ(read_all(root / "serial.json"), record) << c.name;
        EXPECT_EQ(read_all(executable), launcher_bytes) << c.name;
        EXPECT_TRUE(started.empty()) << c.name;
        // A folder may exist only for build 700. The case with the edited manifest keeps that
        // build, so for it the folder is there from the first install; for 500, 701 and 800 it
        // must be missing.
        EXPECT_EQ(fs::exists(root / "game" / manifest.build), manifest.build == seven.build) << c.name;
    }

    // The next release installs as usual.
    manifest = seven;
    manifest.version = "8";
    manifest.build = "800";
    manifest.serial = 8;
    manifest.game = {game_file("quenwold.exe", "the game of 8")};
    publish();
    run();
    EXPECT_EQ(snapshot(*cell), Status(UpToDate{"8", "Seven."}));
    // The build just installed comes first and the one it replaced second.
    EXPECT_EQ(load_state(root.path()), (State{"800", "700"}));
    EXPECT_EQ(load_release_record(root.path())->serial, 8u);
}

// Re-signed: the same files under a higher serial and a new expiry. Nothing
// is fetched and launcher.json stays as it was, but the record moves on.
TEST_F(UpdateRun, AReSignedReleaseIsRecordedWithoutAnInstall) {
    manifest.serial = 3;
    publish();
    run();
    // Whole seconds: some file systems keep no finer times.
    const auto long_ago = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                                   std::chrono::hours(24 * 365));
    // Dates the file a year back as a marker: any rewrite during the next run would give it a
    // current time, even if the content came out the same.
    fs::last_write_time(root / "launcher.json", long_ago);
    fetcher->clear_requests();

    // The build and the files stay as they are; only the serial and the expiry differ, so there is
    // nothing to fetch and no build to switch.
    manifest.serial = 4;
    manifest.expires = *parse_utc_time("2999-01-01T00:00:00Z");
    publish();
    run();

    EXPECT_EQ(snapshot(*cell), Status(UpToDate{"1.4.2", "Fixed the bridge."}));
    EXPECT_EQ(fetcher->requests(), (std::vector<std::string>{"manifest.json", "manifest.json.sig"}));
    EXPECT_EQ(fs::last_write_time(root / "launcher.json"), long_ago);
    // Both the serial and the hash are those of the re-signed manifest, so it is the one that
    // later releases are measured against.
    EXPECT_EQ(load_release_record(root.path()),
              (ReleaseRecord{4, sha256_hex(manifest_json(manifest)), "1.4.2", "Fixed the bridge."}));

    // The manifest it replaced, served again, is refused.
    manifest.serial = 3;
    // With the expiry gone and serial 3 back, the document is the same as the first one. Its
    // signature is good, and only the record's serial 4 keeps it out.
    manifest.expires.reset();
    publish();
    run();
    EXPECT_EQ(log()[log().size() - 2],
              "not installing release 1.4.2 (build 1042): older than the installed one (serial 3 < 4)");
}

TEST_F(UpdateRun, AManifestWithoutASerialLeavesNoRecord) {
    publish();
    run();
    EXPECT_EQ(snapshot(*cell), Status(UpToDate{"1.4.2", "Fixed the bridge."}));
    // A record without a serial could not be compared with anything, so none is written and later
    // releases are not held to one.
    EXPECT_FALSE(fs::exists(root / "serial.json"));
}

TEST_F(UpdateRun, AGarbageRecordCountsAsNone) {
    // Cut off after a serial of 99. If that number were believed, release 5 would be refused as
    // older.
    ASSERT_TRUE(platform::write_file(root / "serial.json", "{\"serial\": 99, \"manifest_sha256\": "));
    manifest.serial = 5;
    publish();
    run();
    EXPECT_EQ(snapshot(*cell), Status(UpToDate{"1.4.2", "Fixed the bridge."}));
    EXPECT_EQ(load_release_record(root.path())->serial, 5u);
}

TEST_F(UpdateRun, ARecordThatCannotBeWrittenFailsTheRunNamingTheFile) {
    // A folder with something in it stands where the record belongs, so the file can neither be
    // written nor moved into place.
    ASSERT_TRUE(platform::create_dirs(root / "serial.json" / "x"));
    manifest.serial = 5;
    publish();
    run();
    // display gives the path as messages show it. The system's reason after it varies and is left
    // out of the comparison.
    const std::string prefix = "Failed: " + platform::display(root / "serial.json") + ": ";
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().starts_with(prefix)) << seen.back();
    EXPECT_TRUE(
        log().back().starts_with("The update failed: " + platform::display(root / "serial.json") + ": "))
        << log().back();
}

// Publishing: the log line is written before the status shows, without the status lock.
TEST(PublishStatus, LogsBeforeTakingTheStatusLock) {
    TempDir home;
    ScopedEnv home_env("QUENWOLD_HOME", home.path().string());
    init_log("Quenwold");
    StatusCell cell;
    // Atomic because the publisher thread counts while this thread reads.
    std::atomic<int> repaints{0};
    RepaintHandle repaint{[&] { ++repaints; }};

    // With the lock held here, the publisher can get no further than the point where it needs it.
    // A log line that appears meanwhile must have been written earlier.
    std::unique_lock held(cell.lock);
    std::thread publisher([&] { publish_status(cell, repaint, Failed{"disk full"}); });
    bool logged = wait_for([&] { return !log_messages(home.path()).empty(); });
    // Read directly, which is allowed because this thread holds the lock. The status is still the
    // old one and no frame has been asked for, so the log really came first.
    EXPECT_TRUE(std::holds_alternative<Checking>(cell.current));
    EXPECT_EQ(repaints.load(), 0);
    // Has to come before the join, or the publisher would wait for the lock and this thread for
    // the publisher. For the same reason logged is only checked after the join.
    held.unlock();
    publisher.join();

    EXPECT_TRUE(logged) << "the log waited for the status lock";
    EXPECT_EQ(log_messages(home.path()), (std::vector<std::string>{"The update failed: disk full"}));
    EXPECT_EQ(snapshot(cell), Status(Failed{"disk full"}));
    EXPECT_EQ(repaints.load(), 1);
}

TEST(PublishProgress, ReplacesTheStatusWithoutLogging) {
    TempDir home;
    ScopedEnv home_env("QUENWOLD_HOME", home.path().string());
    init_log("Quenwold");
    StatusCell cell;
    int repaints = 0;
    RepaintHandle repaint{[&] { ++repaints; }};
    // Carries over between the calls of one run, which is how a burst is held down to a few
    // frames. Each run takes a fresh one.
    ProgressFrames frames;

    publish_progress(cell, repaint, frames, 1'500'000, 3'200'000);

    EXPECT_EQ(snapshot(cell), Status(Downloading{1'500'000, 3'200'000}));
    EXPECT_EQ(repaints, 1);
    EXPECT_TRUE(log_messages(home.path()).empty());

    // A burst of pieces asks for a few frames, not one each; the last piece always gets one.
    repaints = 0;
    // 999 reports, from 1'500'001 to 1'500'999, may ask for two frames at most.
    for (std::uint64_t done = 1'500'001; done < 1'501'000; ++done)
        publish_progress(cell, repaint, frames, done, 3'200'000);
    EXPECT_LE(repaints, 2);
    // Done equals the total here, and the cell has to show it whatever the frames before it were.
    publish_progress(cell, repaint, frames, 3'200'000, 3'200'000);
    EXPECT_EQ(snapshot(cell), Status(Downloading{3'200'000, 3'200'000}));
    EXPECT_GE(repaints, 1);

    // The next run's first piece is drawn however soon after this run's last it comes.
    ProgressFrames next_run;
    repaints = 0;
    publish_progress(cell, repaint, next_run, 1, 3'200'000);
    EXPECT_EQ(repaints, 1);
}

// The worker thread: one run at a time, each holding its own share of the cell.
TEST_F(UpdateRun, WorkerStartsNothingWhileARunIsUnderWay) {
    publish();
    std::promise<void> release_manifest;
    // A shared future because the hook is stored in a copyable function and may wait more than
    // once. After set_value the gate stays open, so the last run in this test passes straight
    // through.
    std::shared_future<void> gate = release_manifest.get_future().share();
    fetcher->before_fetch = [gate](std::string_view name) {
        if (name == "manifest.json") gate.wait();
    };
    start_update_worker(cell, repaint, deps());
    // Once the request is listed, the worker is inside the fetch and held at the gate, so the run
    // is certain to be under way for the checks that follow.
    ASSERT_TRUE(wait_for([&] { return !fetcher->requests().empty(); }));
    EXPECT_TRUE(update_run_under_way());
    EXPECT_GE(cell.use_count(), 2) << "the run holds a share of the cell";
    // Has to be ignored. Had it started a run, a second request for manifest.json would be counted
    // below.
    start_update_worker(cell, repaint, deps());  // a second Retry press
    release_manifest.set_value();
    ASSERT_TRUE(wait_for([] { return !update_run_under_way(); }));

    auto requests = fetcher->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "manifest.json"), 1);
    EXPECT_EQ(snapshot(*cell), Status(UpToDate{"1.4.2", "Fixed the bridge."}));
    // Waits instead of checking at once, since the flag may fall a moment before the worker lets
    // go of its share.
    EXPECT_TRUE(wait_for([&] { return cell.use_count() == 1; })) << "the run let go of the cell";

    // Once the run has ended, the next press starts one.
    start_update_worker(cell, repaint, deps());
    ASSERT_TRUE(wait_for([&] {
        auto r = fetcher->requests();
        // The requests are not cleared, so the second signature belongs to the new run. Waiting
        // for the run to end as well keeps the fixture, which its callbacks use, alive for as long
        // as they can be called.
        return std::count(r.begin(), r.end(), "manifest.json.sig") == 2 && !update_run_under_way();
    }));
}

TEST_F(UpdateRun, UnreadableOwnExecutableFailsTheRun) {
    // The folder exists and the file does not, so the path is known but reading the program fails,
    // unlike the test with no path at all, which skips the launcher step.
    executable_path = root / "missing.exe";
    publish();

    run();

    ASSERT_EQ(phases().size(), 3u);
    EXPECT_EQ(phases()[2].rfind("Failed: " + platform::display(root / "missing.exe") + ": ", 0), 0u)
        << phases()[2];
    // The failure comes in the launcher step, before any game file is dealt with.
    EXPECT_FALSE(fs::exists(root / "game"));
}

// The real exit: the new launcher runs and this process ends with status 0 at once.
TEST_F(UpdateRun, NewLauncherRunsAndTheProcessExitsWithZero) {
    // A Windows build under Wine may not reach the stand-in by its build path.
    if (platform::platform_name() != linux_x64)
        GTEST_SKIP() << "the stand-in launcher is found on Linux only";
    const fs::path marker = root / "new-launcher-ran";
    const std::string fresh = read_all(QUENWOLD_STAND_IN_LAUNCHER);
    manifest.launcher = FileEntry{"launcher.exe", put_file(server.path(), fresh), fresh.size()};
    publish();
    // Both callbacks are the real ones here: the program is really started and the process really
    // ends, which is why the run needs a process of its own.
    UpdateDeps real = deps();
    real.start_process = [](const platform::Path& p) { return platform::start_process(p, {}, {}); };
    real.exit_process = [](int status) { platform::exit_process(status); };

    // Forked here, so the child works on this test's folders.
    EXPECT_EXIT(run_update(cell, repaint, real), ::testing::ExitedWithCode(0), "");

    // The new launcher is a separate process that outlives the one that started it, so its file
    // may appear only after the exit was seen.
    EXPECT_TRUE(wait_for([&] { return read_all(marker) == "ran\n"; })) << "the new launcher did not run";
    // The child worked on the same folders, so files and log can be checked from here. What it
    // recorded in seen or exits stayed in its own memory.
    EXPECT_EQ(read_all(executable), fresh);
    EXPECT_EQ(log().back(), "Starting the new launcher...");
}

}  // namespace
}  // namespace quenwold
