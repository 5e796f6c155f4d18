#include "quenwold/install/verified_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quenwold/install/installation.hpp"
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

constexpr std::int64_t day = 86400;

std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(VerifiedRecordText, ReadsBackWhatWasWritten) {
    const VerifiedRecord records[] = {
        {"100", 1766300000, {}},
        {"build \"7\"",
         0,
         {{"data/a.pak", std::string(64, 'a'), {5, -1, 1766300000123456789, "64769:131074"}},
          {"b\\c", std::string(64, 'b'), {0, INT64_MIN, INT64_MAX, "0123456789abcdef:00ff"}}}},
    };
    for (const VerifiedRecord& record : records)
        EXPECT_EQ(parse_verified_record(verified_record_text(record)), record)
            << verified_record_text(record);
}

// Whatever is not a whole record counts as none at all.
TEST(VerifiedRecordText, ADamagedRecordIsNone) {
    const std::string good =
        verified_record_text({"100", 1766300000, {{"a.pak", std::string(64, 'a'), {5, 1, 2, "1:2"}}}});
    ASSERT_TRUE(parse_verified_record(good));
    const std::string damaged[] = {
        "",
        good.substr(0, good.size() / 2),
        good.substr(0, good.rfind(']')),
        good + "x",
        "[]",
        std::string(good.size(), '\0'),
        "{\"build\": \"100\", \"full_check\": 1, \"files\": [{\"path\": \"a.pak\", \"sha256\": \"\", "
        "\"size\": -5, "
        "\"modified\": 1, \"changed\": 2, \"identity\": \"1:2\"}]}",
        "{\"build\": \"100\", \"full_check\": 1, \"files\": [{\"path\": \"a.pak\", \"sha256\": \"\", "
        "\"size\": 5, "
        "\"modified\": 1, \"identity\": \"1:2\"}]}",
        "{\"build\": \"100\", \"files\": []}",
        // One path twice: which one would be meant?
        "{\"build\": \"100\", \"full_check\": 1, \"files\": ["
        "[\"a.pak\", \"\", 5, 1, 2, \"1:2\"], [\"a.pak\", \"\", 6, 1, 2, \"1:3\"]]}",
    };
    for (const std::string& text : damaged) EXPECT_FALSE(parse_verified_record(text)) << text;
}

// An install root with its update server in local folders, and launches
// that trust the record of verified files.
class TrustedStart : public ::testing::Test {
protected:
    void SetUp() override {
        manifest.version = "1.0";
        manifest.build = "100";
        manifest.launcher = FileEntry{"launcher.exe", std::string(64, '0'), 1};
        manifest.game = {entry("data/a.pak", "alpha"), entry("b.pak", "bravo")};
    }

    FileEntry entry(std::string path, std::string_view content) {
        return FileEntry{std::move(path), put_file(server.path(), content), content.size()};
    }
    fs::path file(const std::string& path) const { return root / "game" / manifest.build / path; }
    VerifiedFilesPolicy trusting(std::int64_t now) const { return {true, 7, now}; }

    // The game files' requests of one start.
    std::vector<std::string> start(const VerifiedFilesPolicy& policy) {
        fetcher.clear_requests();
        auto installed = install_release(
            root.path(), manifest, fetcher, [](std::uint64_t, std::uint64_t) {}, policy);
        EXPECT_TRUE(installed) << (installed ? "" : error_text(installed.error()));
        return fetcher.requests();
    }
    std::vector<std::string> request_of(std::size_t entry) const {
        return {"files/" + manifest.game[entry].sha256};
    }
    std::optional<VerifiedRecord> record() const { return load_verified_record(root.path()); }
    void start_over() const {
        std::error_code ec;
        fs::remove_all(root / "game", ec);
        fs::remove_all(root / verified_record_file_name, ec);
    }

    // The game installed and recorded, then a.pak changed to other bytes of
    // the same length behind the launcher's back, and a record written as if
    // a.pak still held what the manifest names: only a check that reads it
    // can tell.
    void plant_wrong_file(std::int64_t full_check) {
        ASSERT_EQ(start(trusting(seconds_now())).size(), 2u);
        ASSERT_TRUE(platform::write_file(file("data/a.pak"), "ALPHA"));
        VerifiedRecord lie = *record();
        auto stamp = platform::file_stamp(file("data/a.pak"));
        ASSERT_TRUE(stamp);
        lie.files.at(0).stamp = *stamp;
        lie.full_check = full_check;
        ASSERT_TRUE(save_verified_record(root.path(), lie));
    }

    TempDir root;
    TempDir server;
    FolderFetcher fetcher{server.path()};
    Manifest manifest;
};

TEST_F(TrustedStart, AStartRecordsWhatItInstalledAndTheNextReadsNothing) {
    const std::int64_t t = seconds_now();
    EXPECT_EQ(start(trusting(t)).size(), 2u);
    auto first = record();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->build, "100");
    EXPECT_EQ(first->full_check, t);
    ASSERT_EQ(first->files.size(), 2u);
    EXPECT_EQ(first->files[0].path, "data/a.pak");
    EXPECT_EQ(first->files[0].sha256, manifest.game[0].sha256);
    EXPECT_EQ(first->files[0].stamp, *platform::file_stamp(file("data/a.pak")));

    // Found by the record, so its full check keeps its time.
    EXPECT_TRUE(start(trusting(t + day)).empty());
    EXPECT_EQ(record(), first);
}

// What the record vouches for is believed without a look at the bytes: a
// change that keeps every part of the stamp would go unseen until the next
// full check, and the record is no longer believed once that is due.
TEST_F(TrustedStart, ARecordOlderThanItsDaysForcesAFullCheck) {
    const std::int64_t t = seconds_now();
    struct Case {
        const char* name;
        std::int64_t now;
        bool read;
    };
    const Case cases[] = {
        {"checked an hour ago", t + 3600, false},
        {"checked 6 days 23 hours ago", t + 7 * day - 3600, false},
        {"checked 7 days ago", t + 7 * day, true},
        {"checked 30 days ago", t + 30 * day, true},
        {"checked in the future (the clock went back)", t - 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant_wrong_file(t);
        EXPECT_EQ(start(trusting(c.now)), c.read ? request_of(0) : std::vector<std::string>{});
        EXPECT_EQ(read_all(file("data/a.pak")), c.read ? "alpha" : "ALPHA");
        if (c.read) {
            EXPECT_EQ(record()->full_check, c.now);
        }
        start_over();
    }
}

TEST_F(TrustedStart, ARecordIsBelievedOnlyWithTheSettingAndForItsBuild) {
    const std::int64_t t = seconds_now();
    plant_wrong_file(t);
    EXPECT_EQ(start(VerifiedFilesPolicy{false, 7, t + 60}), request_of(0));

    start_over();
    plant_wrong_file(t);
    VerifiedRecord other = *record();
    other.build = "99";
    ASSERT_TRUE(save_verified_record(root.path(), other));
    EXPECT_EQ(start(trusting(t + 60)), request_of(0));
}

TEST_F(TrustedStart, ADamagedRecordIsIgnored) {
    const std::int64_t t = seconds_now();
    const fs::path record_file = root / verified_record_file_name;
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool rewritten = true;
    };
    const Case cases[] = {
        {"cut short", [&] { fs::resize_file(record_file, fs::file_size(record_file) - 3); }},
        {"zeros in its middle",
         [&] {
             std::string text = read_all(record_file);
             text.replace(text.size() / 3, 40, std::string(40, '\0'));
             ASSERT_TRUE(platform::write_file(record_file, text));
         }},
        {"empty", [&] { ASSERT_TRUE(platform::write_file(record_file, "")); }},
        {"a folder",
         [&] {
             fs::remove(record_file);
             fs::create_directory(record_file);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant_wrong_file(t);
        c.damage();
        EXPECT_EQ(start(trusting(t + 60)), request_of(0));
        EXPECT_EQ(read_all(file("data/a.pak")), "alpha");
        if (c.rewritten) {
            EXPECT_EQ(record()->full_check, t + 60) << "the full check writes a new record";
        }
        start_over();
    }
}

// Setting the modification time back hides a change from a check by size and
// modification time; the change time moves with every change and no ordinary
// tool sets it back.
TEST_F(TrustedStart, AFileChangedInPlaceWithItsModificationTimeSetBackIsFoundByItsChangeTime) {
    const std::int64_t t = seconds_now();
    ASSERT_EQ(start(trusting(t)).size(), 2u);
    const fs::path a = file("data/a.pak");
    // A modification time that every system keeps exactly (whole seconds),
    // recorded as the file's.
    const auto modified =
        std::chrono::floor<std::chrono::seconds>(fs::last_write_time(a)) - std::chrono::hours(1);
    fs::last_write_time(a, modified);
    VerifiedRecord rerecorded = *record();
    rerecorded.files.at(0).stamp = *platform::file_stamp(a);
    ASSERT_TRUE(save_verified_record(root.path(), rerecorded));
    const platform::FileStamp recorded = rerecorded.files.at(0).stamp;
    platform::FileStamp changed;
    // Where the file system's clock is coarse, a change within the same tick
    // leaves the change time as it was: tried again a moment later.
    for (int attempt = 0; attempt < 200; ++attempt) {
        ASSERT_TRUE(platform::write_file(a, "ALPHA"));
        fs::last_write_time(a, modified);
        changed = *platform::file_stamp(a);
        if (changed.changed != recorded.changed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(changed.size, recorded.size);
    ASSERT_EQ(changed.modified, recorded.modified);
    ASSERT_EQ(changed.identity, recorded.identity) << "changed in place, not replaced";
    ASSERT_NE(changed.changed, recorded.changed);

    EXPECT_EQ(start(trusting(t + 60)), request_of(0));
    EXPECT_EQ(read_all(a), "alpha");
}

// A file that changed a moment before it was hashed may change again in the
// same tick of the file system's clock, unseen: it is hashed again next time.
TEST_F(TrustedStart, FilesChangedJustBeforeTheirCheckAreLeftOutOfTheRecord) {
    for (const FileEntry& e : manifest.game) {
        fs::create_directories(file(e.path).parent_path());
        ASSERT_TRUE(platform::write_file(file(e.path), read_all(server / "files" / e.sha256)));
    }
    EXPECT_TRUE(start(trusting(seconds_now())).empty());
    ASSERT_TRUE(record());
    EXPECT_TRUE(record()->files.empty());

    // Once they have settled, the next check records them.
    const std::int64_t later = seconds_now() + 60;
    EXPECT_TRUE(start(trusting(later)).empty());
    EXPECT_EQ(record()->files.size(), 2u);
    EXPECT_EQ(record()->full_check, later);
}

}  // namespace
}  // namespace quenwold
