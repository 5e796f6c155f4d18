#include "quenwold/install/installation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "quenwold/install/download_stop.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/state.hpp"
#include "support/folder_fetcher.hpp"
#include "support/not_digests.hpp"
#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::FolderFetcher;
using testing::put_file;
using testing::read_all;
using testing::TempDir;
namespace fs = std::filesystem;

class Installation : public ::testing::Test {
protected:
    TempDir root;
    TempDir server;
    FolderFetcher fetcher{server.path()};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    OnProgress on_progress = [this](std::uint64_t done, std::uint64_t total) {
        progress.emplace_back(done, total);
    };

    // An entry whose file the server holds.
    FileEntry entry(std::string path, std::string_view content) {
        return FileEntry{std::move(path), put_file(server.path(), content), content.size()};
    }
    static Manifest release(std::string build, std::vector<FileEntry> game) {
        Manifest m;
        m.version = "1.0";
        m.build = std::move(build);
        m.launcher = FileEntry{"launcher.exe", std::string(64, '0'), 1};
        m.game = std::move(game);
        return m;
    }
    fs::path folder(const std::string& build) const { return root / "game" / build; }
    void place(const std::string& build, const std::string& path, std::string_view content) const {
        fs::path target = folder(build) / path;
        fs::create_directories(target.parent_path());
        ASSERT_TRUE(platform::write_file(target, content));
    }
    void make_build_folder(const std::string& build) const { place(build, "old.pak", "old"); }
    void set_state(State state) const { ASSERT_TRUE(save_state(root.path(), state)); }
    State state() const { return load_state(root.path()); }
    std::set<std::string> game_entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(root / "game"))
            names.insert(e.path().filename().string());
        return names;
    }
    Expected<Installed, UpdateError> install(const Manifest& m) {
        return install_release(root.path(), m, fetcher, on_progress);
    }
};

// What a killed run leaves beside files that are now in place (a record
// after its file was moved into place, a partial of a file whole since) goes
// on the next run, in a folder deep in the release or at its top, and a run
// finding none leaves every name of the folder as it was.
TEST_F(Installation, LeftoversBesideFilesInPlaceGoWithoutAFetch) {
    struct Case {
        std::string path, left;
    };
    const Case cases[] = {
        {"data/deep/a.pak", "data/deep/a.part.sha256"},
        {"data/deep/a.pak", "data/deep/a.part"},
        {"b.pak", "b.part"},
        {"b.pak", "partials.sha256"},
        {"b.pak", ""},
    };
    for (const Case& c : cases) {
        const Manifest m = release("B", {entry(c.path, "content of " + c.path), entry("data/c.dat", "c")});
        ASSERT_TRUE(install(m)) << c.left;
        if (!c.left.empty()) place("B", c.left, "left by a killed run");
        std::set<std::string> before;
        for (const auto& e : fs::recursive_directory_iterator(folder("B")))
            before.insert(e.path().lexically_relative(folder("B")).generic_string());
        if (!c.left.empty()) before.erase(c.left);
        const std::size_t asked = fetcher.requests().size();
        ASSERT_TRUE(install(m)) << c.left;
        EXPECT_EQ(fetcher.requests().size(), asked) << c.left;
        std::set<std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(folder("B")))
            after.insert(e.path().lexically_relative(folder("B")).generic_string());
        EXPECT_EQ(after, before) << c.left;
        fs::remove_all(root / "game");
    }
}

TEST_F(Installation, EmptyReleaseSwitchesTheStateAndPrunes) {
    set_state({"A", "Z"});
    make_build_folder("A");
    make_build_folder("Z");

    ASSERT_TRUE(install(release("B", {})));

    EXPECT_TRUE(fetcher.requests().empty());
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(state(), (State{"B", "A"}));
    EXPECT_EQ(game_entries(), (std::set<std::string>{"A"}));
}

TEST_F(Installation, CurrentReleaseFetchesAndWritesNothingButStillPrunes) {
    FileEntry a = entry("a.pak", "alpha");
    FileEntry b = entry("data/b.pak", "bravo");
    place("B", a.path, "alpha");
    place("B", b.path, "bravo");
    make_build_folder("A");
    make_build_folder("Z");
    set_state({"B", "A"});
    const fs::path state_file = root / state_file_name;
    const auto long_ago = fs::last_write_time(state_file) - std::chrono::hours(24 * 365);
    fs::last_write_time(state_file, long_ago);

    ASSERT_TRUE(install(release("B", {a, b})));

    EXPECT_TRUE(fetcher.requests().empty());
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(fs::last_write_time(state_file), long_ago) << "launcher.json was rewritten";
    EXPECT_EQ(game_entries(), (std::set<std::string>{"A", "B"}));
}

TEST_F(Installation, MissingStateFileIsWrittenWithoutFetching) {
    FileEntry a = entry("a.pak", "alpha");
    place("B", a.path, "alpha");
    make_build_folder("X");
    make_build_folder("Y");

    ASSERT_TRUE(install(release("B", {a})));

    EXPECT_TRUE(fetcher.requests().empty());
    EXPECT_EQ(state(), (State{"B", std::nullopt}));
    EXPECT_EQ(game_entries(), (std::set<std::string>{"B"}));
}

TEST_F(Installation, NewBuildBecomesCurrentAndTheOneBeforePreviousIsRemoved) {
    set_state({"A", "Z"});
    make_build_folder("A");
    make_build_folder("Z");
    FileEntry a = entry("a.pak", "alpha");
    FileEntry b = entry("data/deep/b.pak", "bravo!!");

    ASSERT_TRUE(install(release("B", {a, b})));

    EXPECT_EQ(fetcher.requests(), (std::vector<std::string>{"files/" + a.sha256, "files/" + b.sha256}));
    EXPECT_EQ(read_all(folder("B") / "a.pak"), "alpha");
    EXPECT_EQ(read_all(folder("B") / "data/deep/b.pak"), "bravo!!");
    EXPECT_FALSE(fs::exists(folder("B") / "a.part"));
    EXPECT_EQ(state(), (State{"B", "A"}));
    EXPECT_EQ(game_entries(), (std::set<std::string>{"A", "B"}));

    // Running byte counts over the needed files, total fixed, ending complete.
    ASSERT_FALSE(progress.empty());
    std::uint64_t last = 0;
    for (auto [done, total] : progress) {
        EXPECT_EQ(total, 12u);
        EXPECT_GE(done, last);
        last = done;
    }
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{12}, std::uint64_t{12}));
    EXPECT_NE(
        std::find(progress.begin(), progress.end(), std::make_pair(std::uint64_t{5}, std::uint64_t{12})),
        progress.end())
        << "no report after the first file";
}

// Names outside ASCII (and outside any ANSI code page) arrive under their own
// names, whole, with nothing of their partial files left.
TEST_F(Installation, NamesOutsideAsciiAreInstalledUnderThoseNames) {
    set_state({"A", std::nullopt});
    make_build_folder("A");
    const std::string big(1 << 20, 'd');  // large enough to be tied to its content before its first byte
    const std::vector<FileEntry> files = {entry("données.pak", "des données"), entry("日本/データ.bin", big),
                                          entry("Ελληνικά/αρχείο.txt", "κείμενο")};

    ASSERT_TRUE(install(release("B", files)));

    for (const FileEntry& e : files) {
        auto bytes = platform::read_file(folder("B") / platform::path_from_utf8(e.path));
        ASSERT_TRUE(bytes) << e.path << ": " << bytes.error();
        EXPECT_EQ(sha256_hex(*bytes), e.sha256) << e.path;
    }
    auto listed = [&](std::string_view sub) {
        auto names = platform::list_dir(folder("B") / platform::path_from_utf8(sub));
        EXPECT_TRUE(names) << sub;
        return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
    };
    EXPECT_EQ(listed(""), (std::set<std::string>{"données.pak", "日本", "Ελληνικά"}));
    EXPECT_EQ(listed("日本"), (std::set<std::string>{"データ.bin"}));
    EXPECT_EQ(listed("Ελληνικά"), (std::set<std::string>{"αρχείο.txt"}));
    EXPECT_EQ(state(), (State{"B", "A"}));

    // Checked again as every start checks: up to date, nothing fetched.
    fetcher.clear_requests();
    ASSERT_TRUE(install(release("B", files)));
    EXPECT_EQ(fetcher.requests(), std::vector<std::string>{});
}

TEST_F(Installation, FailedFileStopsTheRunAndTheNextRunFetchesOnlyTheRest) {
    set_state({"A", std::nullopt});
    make_build_folder("A");
    std::vector<FileEntry> files;
    for (char c : std::string("abcde"))
        files.push_back(entry(std::string("data/") + c + ".pak", std::string(3, c)));
    // The server hands out something else under the third file's name.
    ASSERT_TRUE(platform::write_file(server / "files" / files[2].sha256, "tampered"));

    auto failed = install(release("B", files));

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (UpdateError{UpdateError::File{"data/c.pak", hash_differs_reason}}));
    EXPECT_EQ(error_text(failed.error()),
              "data/c.pak: it is not the file the release names (its hash differs)");
    EXPECT_EQ(read_all(folder("B") / "data/a.pak"), "aaa");
    EXPECT_EQ(read_all(folder("B") / "data/b.pak"), "bbb");
    EXPECT_FALSE(fs::exists(folder("B") / "data/c.pak"));
    EXPECT_FALSE(fs::exists(folder("B") / "data/c.part"));
    // Those after it arrived together with it, and wait at their partial names.
    EXPECT_FALSE(fs::exists(folder("B") / "data/d.pak"));
    EXPECT_FALSE(fs::exists(folder("B") / "data/e.pak"));
    EXPECT_EQ(state(), (State{"A", std::nullopt}));

    ASSERT_TRUE(platform::write_file(server / "files" / files[2].sha256, "ccc"));
    fetcher.clear_requests();
    ASSERT_TRUE(install(release("B", files)));
    EXPECT_EQ(fetcher.requests(), (std::vector<std::string>{"files/" + files[2].sha256}));
    EXPECT_EQ(read_all(folder("B") / "data/e.pak"), "eee");
    EXPECT_EQ(state(), (State{"B", "A"}));
}

// Delivers file `whole` whole, then half of file `cut`, then calls at_cut:
// a kill there (it throws) or a closed window (it asks for the stop).
class CutFetcher final : public Fetcher {
public:
    CutFetcher(FolderFetcher& server, std::size_t whole, std::size_t cut, std::function<void()> at_cut)
        : server_(server), whole_(whole), cut_(cut), at_cut_(std::move(at_cut)) {}
    using Fetcher::fetch;
    Expected<Bytes, std::string> fetch(std::string_view name, const OnBytes& on_bytes,
                                       std::uint64_t limit) override {
        return server_.fetch(name, on_bytes, limit);
    }
    void fetch_each(Downloads& downloads) override {
        for (std::size_t i : {whole_, cut_}) {
            auto body = server_.fetch(downloads.name(i), [](std::uint64_t) {});
            ASSERT_TRUE(body);
            downloads.on_body_start(i, 0);
            const std::string_view bytes = body->view();
            if (i == whole_) {
                ASSERT_TRUE(downloads.on_piece(i, {bytes.data(), bytes.size()}));
                (void)downloads.on_end(i, {});
                continue;
            }
            ASSERT_TRUE(downloads.on_piece(i, {bytes.data(), bytes.size() / 2}));
            at_cut_();
            EXPECT_FALSE(downloads.on_piece(i, {bytes.data() + bytes.size() / 2, 1}))
                << "a piece after the stop";
            EXPECT_EQ(downloads.wanted(), 0u);
        }
    }

private:
    FolderFetcher& server_;
    std::size_t whole_, cut_;
    std::function<void()> at_cut_;
};

// What the next run asks for, and from where.
class ResumeLog final : public Downloads {
public:
    ResumeLog(Downloads& inner, std::vector<std::pair<std::string, std::uint64_t>>& log)
        : inner_(inner), log_(log) {}
    std::size_t count() const override { return inner_.count(); }
    std::string name(std::size_t i) const override { return inner_.name(i); }
    std::uint64_t resume_from(std::size_t i) const override {
        log_.emplace_back(inner_.name(i), inner_.resume_from(i));
        return inner_.resume_from(i);
    }
    void on_body_start(std::size_t i, std::uint64_t at) override { inner_.on_body_start(i, at); }
    bool on_piece(std::size_t i, std::span<const char> p) override { return inner_.on_piece(i, p); }
    Verdict on_end(std::size_t i, Expected<void, std::string> r) override {
        return inner_.on_end(i, std::move(r));
    }
    void on_wrong_for_good(std::size_t i) override { inner_.on_wrong_for_good(i); }
    std::size_t wanted() const override { return inner_.wanted(); }

private:
    Downloads& inner_;
    std::vector<std::pair<std::string, std::uint64_t>>& log_;
};

class LoggedFetcher final : public Fetcher {
public:
    explicit LoggedFetcher(FolderFetcher& server) : server_(server) {}
    using Fetcher::fetch;
    Expected<Bytes, std::string> fetch(std::string_view name, const OnBytes& on_bytes,
                                       std::uint64_t limit) override {
        return server_.fetch(name, on_bytes, limit);
    }
    void fetch_each(Downloads& downloads) override {
        ResumeLog logged(downloads, asked);
        server_.fetch_each(logged);
    }
    std::vector<std::pair<std::string, std::uint64_t>> asked;

private:
    FolderFetcher& server_;
};

// Small files get no record of their own; the list ties them, so whatever
// ends a run, the next one keeps what arrived: the whole files that waited
// for an earlier one, and the rest of the one cut.
TEST_F(Installation, AnAbruptEndKeepsWhatArrivedOfSmallFiles) {
    struct Case {
        const char* end;
        bool stopped;  // a closed window; else a kill
    };
    for (const Case c : {Case{"kill", false}, Case{"closed window", true}}) {
        TempDir install_root;
        const std::vector<FileEntry> files = {entry("a.pak", std::string(9000, 'a')),
                                              entry("data/b.pak", std::string(7000, 'b')),
                                              entry("c.pak", std::string(5000, 'c'))};
        // b arrives first, then half of a: b waits, whole, at its partial name.
        DownloadStop stop;
        CutFetcher cut(fetcher, 1, 0, [&] {
            if (!c.stopped) throw std::runtime_error("killed");
            EXPECT_FALSE(stop.request_and_wait(std::chrono::milliseconds(0))) << "the run is under way";
        });
        const Manifest first = release("B", files);
        if (c.stopped) {
            auto ended = install_release(install_root.path(), first, cut, on_progress, {}, nullptr, &stop);
            ASSERT_FALSE(ended) << c.end;
            EXPECT_EQ(error_text(ended.error()), download_stopped_text) << c.end;
            EXPECT_TRUE(stop.request_and_wait(std::chrono::milliseconds(0))) << "nothing under way now";
        } else {
            EXPECT_THROW(
                (void)install_release(install_root.path(), first, cut, on_progress, {}, nullptr, &stop),
                std::runtime_error);
        }
        const fs::path built = install_root.path() / "game" / "B";
        EXPECT_EQ(read_all(built / "data/b.part"), std::string(7000, 'b')) << c.end;
        EXPECT_FALSE(fs::exists(built / "data/b.pak")) << c.end;
        EXPECT_EQ(fs::file_size(built / "a.part"), 4500u) << c.end;
        EXPECT_TRUE(fs::exists(built / "partials.sha256")) << c.end;
        EXPECT_FALSE(fs::exists(built / "a.part.sha256")) << c.end;

        // The next run: a continues, b is in place without a fetch, c comes whole.
        LoggedFetcher next(fetcher);
        ASSERT_TRUE(install_release(install_root.path(), release("B", files), next, on_progress)) << c.end;
        EXPECT_EQ(next.asked, (std::vector<std::pair<std::string, std::uint64_t>>{
                                  {"files/" + files[0].sha256, 4500}, {"files/" + files[2].sha256, 0}}))
            << c.end;
        EXPECT_EQ(read_all(built / "a.pak"), std::string(9000, 'a')) << c.end;
        EXPECT_EQ(read_all(built / "data/b.pak"), std::string(7000, 'b')) << c.end;
        EXPECT_FALSE(fs::exists(built / "partials.sha256")) << "the list outlives its run: " << c.end;
        EXPECT_FALSE(fs::exists(built / "a.part")) << c.end;
    }
}

// A stop asked for while no download is under way is not waited for, and
// one under way is waited for until it has ended, or the time is up.
TEST(DownloadStopTest, WaitsForTheDownloadUnderWayOnly) {
    DownloadStop idle;
    EXPECT_TRUE(idle.request_and_wait(std::chrono::hours(1)));
    EXPECT_TRUE(idle.requested());

    DownloadStop busy;
    std::optional<DownloadUnderWay> under_way(&busy);
    EXPECT_FALSE(busy.request_and_wait(std::chrono::milliseconds(10)));
    std::thread run([&] {
        while (!busy.requested()) std::this_thread::yield();
        under_way.reset();
    });
    EXPECT_TRUE(busy.request_and_wait(std::chrono::minutes(1)));
    run.join();
}

TEST_F(Installation, UppercaseHashNeverMatches) {
    FileEntry a = entry("a.pak", "alpha");
    std::transform(a.sha256.begin(), a.sha256.end(), a.sha256.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    ASSERT_TRUE(platform::write_file(server / "files" / a.sha256, "alpha"));
    place("B", "a.pak", "alpha");  // even a correct installed copy does not help

    auto failed = install(release("B", {a}));

    EXPECT_EQ(fetcher.requests(), (std::vector<std::string>{"files/" + a.sha256}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (UpdateError{UpdateError::File{"a.pak", hash_differs_reason}}));
}

// As if its body had another hash: the files before it go in place, and the
// run ends there. Nothing is asked for it, and nothing is made from its text,
// not even where its partial would need a name of its own (b.part is a file
// of the release).
TEST_F(Installation, AHashTextThatIsNoDigestFailsItsFileInItsPlaceUnasked) {
    for (const auto& [what, text] : testing::not_digests()) {
        TempDir install_root;
        const std::vector<FileEntry> files = {entry("a.pak", "alpha"), FileEntry{"b.pak", text, 4},
                                              entry("b.part", "beta part"), entry("c.pak", "gamma")};
        fetcher.clear_requests();

        auto failed = install_release(install_root.path(), release("B", files), fetcher, on_progress);

        ASSERT_FALSE(failed) << what;
        EXPECT_EQ(error_text(failed.error()), "b.pak: " + std::string(hash_differs_reason)) << what;
        EXPECT_EQ(fetcher.requests(), (std::vector<std::string>{"files/" + files[0].sha256})) << what;
        std::set<std::string> made;
        for (const auto& e : fs::recursive_directory_iterator(install_root.path()))
            made.insert(e.path().lexically_relative(install_root.path()).generic_string());
        EXPECT_EQ(made, (std::set<std::string>{"game", "game/B", "game/B/a.pak"})) << what;
    }
}

TEST_F(Installation, WrongSizeIsAcceptedAndOnlySkewsProgress) {
    FileEntry a = entry("a.pak", "alpha");
    a.size = 1000;

    ASSERT_TRUE(install(release("B", {a})));

    EXPECT_EQ(read_all(folder("B") / "a.pak"), "alpha");
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{1000}, std::uint64_t{1000}));
    EXPECT_EQ(progress.front(), std::make_pair(std::uint64_t{2}, std::uint64_t{1000}))
        << "the first piece of the body";
}

// What the installed builds already hold is copied, not fetched: the same
// path, or any of their files with the same content. A file whose copy is not
// the release's (changed, or changed on disk) is fetched.
TEST_F(Installation, InstalledBuildsGiveWhatTheyHold) {
    set_state({"A", "Z"});
    place("A", "same.pak", "the same in both");
    place("A", "changed.pak", "the old content");
    place("Z", "old/moved.pak", "moved to another path");
    place("A", "damaged.pak", "not what build A had");
    const FileEntry same = entry("same.pak", "the same in both"),
                    changed = entry("changed.pak", "the new content"),
                    moved = entry("new/place.pak", "moved to another path"),
                    damaged = entry("damaged.pak", "what build A had");
    // Only the content of the candidates decides; this one is hashed on the way.
    const FileEntry moved_source = entry("old/moved.pak", "moved to another path");

    ASSERT_TRUE(install(release("B", {same, changed, moved, damaged, moved_source})));

    EXPECT_EQ(fetcher.requests(),
              (std::vector<std::string>{"files/" + changed.sha256, "files/" + damaged.sha256}));
    for (const FileEntry* e : {&same, &changed, &moved, &damaged, &moved_source}) {
        EXPECT_EQ(sha256_file_hex(folder("B") / e->path), e->sha256) << e->path;
        std::error_code ec;
        for (const char* build : {"A", "Z"})
            EXPECT_FALSE(fs::equivalent(folder("B") / e->path, folder(build) / e->path, ec)) << e->path;
    }
    EXPECT_EQ(read_all(folder("A") / "changed.pak"), "the old content");
    // Only what came over the network counts: a patch shows its own size.
    const std::uint64_t fetched = changed.size + damaged.size;
    EXPECT_EQ(progress.back(), std::make_pair(fetched, fetched));
}

// However a file arrives, the run leaves only the release's files: no
// partial, and no record, even one an earlier run left beside a missing
// partial (killed between putting its file in place and dropping the record).
TEST_F(Installation, EveryWayAFileArrivesLeavesOnlyTheReleasesFiles) {
    set_state({"A", "Z"});
    place("A", "copied.pak", "copied from A");
    place("Z", "old/moved.pak", "moved to another path");
    const std::string big(std::size_t{3} << 20, 'b');
    const std::string resumed(std::size_t{2} << 20, 'r');
    const FileEntry copied = entry("copied.pak", "copied from A"),
                    moved = entry("new/moved.pak", "moved to another path"),
                    moved_source = entry("old/moved.pak", "moved to another path"),
                    fetched = entry("data/fetched.pak", "fetched whole"), large = entry("data/big.pak", big),
                    held = entry("data/held.pak", "held whole from before"),
                    continued = entry("data/continued.pak", resumed);
    for (const FileEntry* e : {&copied, &moved, &fetched, &large}) {
        const std::string partial = fs::path(e->path).replace_extension(".part").string();
        place("B", partial + ".sha256", e->sha256 + "\n");
    }
    place("B", "data/held.part", "held whole from before");
    place("B", "data/held.part.sha256", held.sha256 + "\n");
    place("B", "data/continued.part", resumed.substr(0, resumed.size() / 2));
    place("B", "data/continued.part.sha256", continued.sha256 + "\n");

    const std::vector<FileEntry> game{copied, moved, moved_source, fetched, large, held, continued};
    ASSERT_TRUE(install(release("B", game)));

    EXPECT_EQ(fetcher.requests(),
              (std::vector<std::string>{"files/" + fetched.sha256, "files/" + large.sha256,
                                        "files/" + continued.sha256}));
    std::set<std::string> expected, found;
    for (const FileEntry& e : game) {
        expected.insert(e.path);
        EXPECT_EQ(sha256_file_hex(folder("B") / e.path), e.sha256) << e.path;
    }
    for (const auto& e : fs::recursive_directory_iterator(folder("B")))
        if (!e.is_directory()) found.insert(fs::relative(e.path(), folder("B")).generic_string());
    EXPECT_EQ(found, expected);
}

// A build folder that is not there yet: the run makes its folders once and
// looks at no name in them, and still leaves only the release's files, the
// files before a failure in place, and what a second run needs to finish.
TEST_F(Installation, ANewBuildFolderIsMadeOnceAndFinishedByTheNextRun) {
    set_state({"A", "Z"});
    place("A", "deep/er/copied.pak", "copied from A");
    place("Z", "old/moved.pak", "moved to another path");
    const std::string big(std::size_t{3} << 20, 'b');
    const FileEntry copied = entry("deep/er/copied.pak", "copied from A"),
                    moved = entry("new/moved.pak", "moved to another path"),
                    moved_source = entry("old/moved.pak", "moved to another path"),
                    fetched = entry("data/fetched.pak", "fetched whole"),
                    twin = entry("data/twin/fetched.pak", "fetched whole"),
                    large = entry("data/big.pak", big), late = entry("zz/late.pak", "fails the first time");
    const std::vector<FileEntry> game{copied, fetched, twin, large, moved, moved_source, late};
    ASSERT_FALSE(fs::exists(folder("B")));
    fetcher.failures["files/" + late.sha256] = "the connection was reset";

    auto failed = install(release("B", game));

    ASSERT_FALSE(failed);
    EXPECT_EQ(error_text(failed.error()), "zz/late.pak: the connection was reset");
    for (const FileEntry* e : {&copied, &fetched, &twin, &large, &moved, &moved_source})
        EXPECT_EQ(sha256_file_hex(folder("B") / e->path), e->sha256) << e->path;
    EXPECT_EQ(fetcher.requests(),
              (std::vector<std::string>{"files/" + fetched.sha256, "files/" + large.sha256,
                                        "files/" + late.sha256}));

    fetcher.failures.clear();
    ASSERT_TRUE(install(release("B", game)));

    EXPECT_EQ(fetcher.requests().back(), "files/" + late.sha256);
    EXPECT_EQ(fetcher.requests().size(), 4u);
    std::set<std::string> expected, found;
    for (const FileEntry& e : game) {
        expected.insert(e.path);
        EXPECT_EQ(sha256_file_hex(folder("B") / e.path), e.sha256) << e.path;
    }
    for (const auto& e : fs::recursive_directory_iterator(folder("B")))
        if (!e.is_directory()) found.insert(fs::relative(e.path(), folder("B")).generic_string());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(state(), (State{"B", "A"}));
}

// The installed build's manifest says what its files hold: such a file is
// copied without being hashed first, and kept only when the copy has the
// content; one changed on the disk since is fetched, and nothing of its
// copy stays.
TEST_F(Installation, FilesTheInstalledManifestNamesAreKeptOnlyWhenTheCopyHasTheContent) {
    set_state({"A", std::nullopt});
    place("A", "same.pak", "as the manifest says");
    place("A", "changed.pak", "edited by hand since");
    place("A", "gone/missing.pak", "x");
    fs::remove(folder("A") / "gone/missing.pak");
    const FileEntry same = entry("same.pak", "as the manifest says"),
                    changed = entry("changed.pak", "as installed"), missing = entry("gone/missing.pak", "x");
    const Manifest installed = release("A", {same, changed, missing});

    ASSERT_TRUE(install_release(root.path(), release("B", {same, changed, missing}), fetcher, on_progress, {},
                                &installed));

    EXPECT_EQ(fetcher.requests(),
              (std::vector<std::string>{"files/" + changed.sha256, "files/" + missing.sha256}));
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder("B")))
        if (!e.is_directory()) found.insert(fs::relative(e.path(), folder("B")).generic_string());
    EXPECT_EQ(found, (std::set<std::string>{"same.pak", "changed.pak", "gone/missing.pak"}));
    for (const FileEntry* e : {&same, &changed, &missing})
        EXPECT_EQ(sha256_file_hex(folder("B") / e->path), e->sha256) << e->path;
}

TEST_F(Installation, FilesThatCannotFitFailBeforeAnyFetch) {
    FileEntry a = entry("a.pak", "alpha");
    a.size = 400'000'000'000'000'001;  // more than any disk here holds

    auto failed = install(release("B", {a, entry("b.pak", "beta")}));

    ASSERT_FALSE(failed);
    const std::string text = error_text(failed.error());
    EXPECT_TRUE(text.starts_with("not enough disk space: 400000000001 MB needed, ")) << text;
    EXPECT_TRUE(text.ends_with(" MB free")) << text;
    EXPECT_TRUE(fetcher.requests().empty());
}

// A body far longer than its size says is refused while it arrives, like any
// other body that is not the file.
TEST_F(Installation, BodyFarPastItsSizeIsNotTheFile) {
    const std::string content(70 << 20, 'z');
    FileEntry a = entry("a.pak", content);
    a.size = 4;

    auto failed = install(release("B", {a}));

    ASSERT_FALSE(failed);
    EXPECT_EQ(error_text(failed.error()), "a.pak: it is not the file the release names (its hash differs)");
    EXPECT_FALSE(fs::exists(folder("B") / "a.pak"));
    EXPECT_FALSE(fs::exists(folder("B") / "a.part"));
}

TEST_F(Installation, FetchFailureNamesTheFile) {
    set_state({"A", std::nullopt});
    FileEntry a = entry("data/a.pak", "alpha");
    fetcher.failures["files/" + a.sha256] = "the connection was reset";

    auto failed = install(release("B", {a}));

    ASSERT_FALSE(failed);
    EXPECT_EQ(error_text(failed.error()), "data/a.pak: the connection was reset");
    EXPECT_EQ(state(), (State{"A", std::nullopt}));
}

TEST_F(Installation, WriteFailureIsTheWritersMessage) {
    FileEntry a = entry("a.pak", "alpha");
    place("B", "a.pak/in-the-way", "x");  // a folder where the file belongs

    auto failed = install(release("B", {a}));

    ASSERT_FALSE(failed);
    const auto* message = std::get_if<UpdateError::Message>(&failed.error().kind);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text.rfind(platform::display(folder("B") / "a.pak") + ": ", 0), 0u) << message->text;
    EXPECT_FALSE(fs::exists(root / state_file_name));
}

TEST_F(Installation, StateWriteFailureSkipsPruning) {
    make_build_folder("Z");
    fs::create_directories(root / state_file_name / "in-the-way");

    auto failed = install(release("B", {entry("a.pak", "alpha")}));

    ASSERT_FALSE(failed);
    EXPECT_NE(std::get_if<UpdateError::Message>(&failed.error().kind), nullptr);
    EXPECT_TRUE(fs::exists(folder("Z")));
}

TEST_F(Installation, AStateFileThatCannotBeReadFailsTheRunNamingItAndPrunesNothing) {
    make_build_folder("A");
    fs::create_directories(root / state_file_name / "unreadable");

    auto failed = install(release("B", {entry("a.pak", "alpha")}));
    prune_builds(root.path());

    ASSERT_FALSE(failed);
    const auto* message = std::get_if<UpdateError::Message>(&failed.error().kind);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text.rfind(platform::display(root / state_file_name) + ": ", 0), 0u) << message->text;
    EXPECT_EQ(game_entries(), (std::set<std::string>{"A", "B"}));
}

TEST_F(Installation, PruningKeepsCurrentPreviousAndPlainFiles) {
    set_state({"B", "A"});
    for (const char* build : {"A", "B", "Y", "Z"}) make_build_folder(build);
    ASSERT_TRUE(platform::write_file(root / "game" / "readme.txt", "hello"));

    prune_builds(root.path());

    EXPECT_EQ(game_entries(), (std::set<std::string>{"A", "B", "readme.txt"}));
    EXPECT_EQ(read_all(root / "game" / "readme.txt"), "hello");
    EXPECT_EQ(read_all(folder("A") / "old.pak"), "old");
}

TEST_F(Installation, PruningGoesOnPastAFolderThatCannotBeRemoved) {
    set_state({"B", std::nullopt});
    make_build_folder("B");
    make_build_folder("Y");
    make_build_folder("Z");
    // An immutable file keeps its folder from being removed, even for root.
    place("L", "locked.pak", "locked");
    const std::string locked = platform::display(folder("L") / "locked.pak");
    if (std::system(("chattr +i '" + locked + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot make a file immutable here";

    prune_builds(root.path());
    (void)std::system(("chattr -i '" + locked + "'").c_str());

    EXPECT_EQ(game_entries(), (std::set<std::string>{"B", "L"}));
}

// Builds A, then b, then a: where letter case does not count, "A" is the
// installed build's folder, and removing it would remove the installed build.
TEST_F(Installation, PruningComparesBuildFoldersAsTheFileSystemDoes) {
    for (const char* build : {"A", "b", "z"}) make_build_folder(build);
    set_state({"a", "b"});
    const bool one_folder = platform::exists(folder("a"));

    prune_builds(root.path());

    std::set<std::string> kept = {"b"};
    if (one_folder) kept.insert("A");
    EXPECT_EQ(game_entries(), kept);
    if (one_folder) {
        EXPECT_EQ(read_all(folder("a") / "old.pak"), "old");
    }
}

TEST(PruneBuilds, WithoutGameFolderDoesNothing) {
    TempDir root;
    prune_builds(root.path());
    EXPECT_FALSE(fs::exists(root / "game"));
}

TEST(NeedsFetch, OnlyTheContentDecides) {
    TempDir folder;
    const std::string big(200'000, 'x');
    std::string big_changed = big;
    big_changed.back() = 'y';
    fs::create_directories(folder / "a-folder");
    ASSERT_TRUE(platform::write_file(folder / "same.pak", "same"));
    ASSERT_TRUE(platform::write_file(folder / "other.pak", "other"));
    ASSERT_TRUE(platform::write_file(folder / "big.pak", big));

    struct Case {
        const char* name;
        FileEntry entry;
        bool needed;
    };
    const Case cases[] = {
        {"absent", {"absent.pak", sha256_hex("x"), 1}, true},
        {"a folder", {"a-folder", sha256_hex(""), 0}, true},
        {"same content", {"same.pak", sha256_hex("same"), 4}, false},
        {"same content, other size", {"same.pak", sha256_hex("same"), 99}, false},
        {"other content", {"other.pak", sha256_hex("same"), 5}, true},
        {"larger than a read piece", {"big.pak", sha256_hex(big), big.size()}, false},
        {"larger, last byte differs", {"big.pak", sha256_hex(big_changed), big.size()}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(needs_fetch(folder.path(), c.entry), c.needed) << c.name;
}

TEST(FilesToFetch, PointsIntoTheManifestInItsOrder) {
    TempDir folder;
    ASSERT_TRUE(platform::write_file(folder / "b.pak", "b"));
    Manifest m;
    m.game = {{"a.pak", sha256_hex("a"), 1}, {"b.pak", sha256_hex("b"), 1}, {"c.pak", sha256_hex("c"), 1}};

    auto needed = files_to_fetch(folder.path(), m);

    EXPECT_EQ(needed, (std::vector<const FileEntry*>{&m.game[0], &m.game[2]}));
}

TEST(UpdateErrorText, MessageOrPathAndReason) {
    EXPECT_EQ(error_text({UpdateError::Message{"disk full"}}), "disk full");
    EXPECT_EQ(error_text({UpdateError::File{"data/a.pak", "gone"}}), "data/a.pak: gone");
}

}  // namespace
}  // namespace quenwold
