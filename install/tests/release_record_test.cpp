/*
 * Tests the record kept of the installed release and the choice of whether a served manifest may
 * replace it. release_record builds a record from a manifest and its hash, save_release_record and
 * load_release_record keep it in serial.json under the root, and decide_release weighs a manifest
 * against the record, the time and a lowest serial. The result is InstallIt or a refusal, which
 * two further functions turn into a log line and a failure text.
 */
#include "quenwold/install/release_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "quenwold/install/hash.hpp"
#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using platform::Path;
using testing::read_all;
using testing::TempDir;

// The notes hold a line break and quotes so that JSON escaping is exercised both when writing and
// when reading back.
const ReleaseRecord seven{7, sha256_hex("manifest of release 7"), "7", "Seven.\n\"quoted\""};

TEST(ReleaseRecordText, OneMemberPerLineAndReadsBack) {
    EXPECT_EQ(release_record_text(seven),
              "{\n  \"serial\": 7,\n  \"manifest_sha256\": \"" + seven.manifest_sha256 +
                  "\",\n  \"version\": \"7\",\n  \"notes\": \"Seven.\\n\\\"quoted\\\"\"\n}\n");
    EXPECT_EQ(parse_release_record(release_record_text(seven)), seven);
    // 18446744073709551615 does not fit a signed 64-bit integer and is not exact as a double, so
    // the serial has to be read as unsigned. The empty strings show that a member may be empty,
    // though not absent.
    const ReleaseRecord largest{UINT64_MAX, "", "", ""};
    EXPECT_EQ(parse_release_record(release_record_text(largest)), largest);
}

TEST(ReleaseRecordText, AnythingElseIsNoRecord) {
    // A record needs its four members, each once and of the right type. Text after the closing
    // brace, a cut-off end or a leading UTF-8 byte order mark voids it too, and the parser then
    // returns nullopt, not a half-filled record.
    for (std::string_view text : {
             "",
             "{}",
             R"({"serial": 7, "manifest_sha256": "a", "version": "7"})",
             R"({"serial": "7", "manifest_sha256": "a", "version": "7", "notes": ""})",
             R"({"serial": -7, "manifest_sha256": "a", "version": "7", "notes": ""})",
             R"({"serial": 7, "manifest_sha256": null, "version": "7", "notes": ""})",
             R"({"serial": 7, "serial": 8, "manifest_sha256": "a", "version": "7", "notes": ""})",
             R"({"serial": 7, "manifest_sha256": "a", "version": "7", "notes": ""} x)",
             "{\"serial\": 7, \"manifest_sha256\": \"a\", \"version\": \"7\", \"notes\": \"",
             "\xEF\xBB\xBF{\"serial\": 7, \"manifest_sha256\": \"a\", \"version\": \"7\", \"notes\": \"\"}",
             "\x01garbage\xff",
         })
        EXPECT_EQ(parse_release_record(text), std::nullopt) << text;
}

TEST(ReleaseRecordFile, MissingOrGarbageIsNoRecord) {
    TempDir root;
    EXPECT_EQ(load_release_record(root.path()), std::nullopt);
    // Garbage on disk reads the same as no file, and must not stop the next save from replacing
    // it.
    ASSERT_TRUE(platform::write_file(root / "serial.json", "{\"serial\": 7, trailing garbage"));
    EXPECT_EQ(load_release_record(root.path()), std::nullopt);
    ASSERT_TRUE(save_release_record(root.path(), seven));
    EXPECT_EQ(load_release_record(root.path()), seven);
    EXPECT_FALSE(platform::exists(root / "serial.part"));
}

TEST(ReleaseRecordFile, TheSameRecordIsNotWrittenAgain) {
    TempDir root;
    ASSERT_TRUE(save_release_record(root.path(), seven));
    // Whole seconds: some file systems keep no finer times.
    const auto long_ago = std::chrono::floor<std::chrono::seconds>(
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    // Moving the time back a year makes a rewrite visible; otherwise two saves could fall within
    // one tick of the file system's clock.
    std::filesystem::last_write_time(root / "serial.json", long_ago);
    ASSERT_TRUE(save_release_record(root.path(), seven));
    EXPECT_EQ(std::filesystem::last_write_time(root / "serial.json"), long_ago);

    // A change in the serial alone is enough for the save to write again.
    ReleaseRecord eight = seven;
    eight.serial = 8;
    ASSERT_TRUE(save_release_record(root.path(), eight));
    EXPECT_EQ(load_release_record(root.path()), eight);
}

TEST(ReleaseRecordFile, AFailedWriteNamesTheFile) {
    TempDir root;
    // A file cannot replace a folder that has something in it, which makes the save fail without
    // touching permissions.
    ASSERT_TRUE(platform::create_dirs(root / "serial.json" / "x"));
    auto saved = save_release_record(root.path(), seven);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(platform::display(root / "serial.json") + ": ")) << saved.error();
    EXPECT_NE(saved.error().find(" (os error "), std::string::npos) << saved.error();
}

TEST(ReleaseRecordOf, AManifestAndItsHash) {
    // The members are filled by position, and 12 is the serial. The build, "1042", has no place in
    // the record.
    Manifest m{"1.4.2", "1042", "Notes.", {}, {}, 12, std::nullopt, std::nullopt, std::nullopt, {}, {}};
    EXPECT_EQ(release_record(m, sha256_hex("the bytes")),
              (ReleaseRecord{12, sha256_hex("the bytes"), "1.4.2", "Notes."}));
}

constexpr std::int64_t now = 1800000000;  // 2027-01-15T08:00:00Z

TEST(DecideRelease, SerialExpiryAndTheBuildsLowestSerial) {
    const std::string bytes = "the manifest served";
    const ReleaseRecord recorded{7, sha256_hex(bytes), "7", ""};
    struct Case {
        const char* name;
        std::optional<std::uint64_t> serial;
        std::optional<std::int64_t> expires;
        std::optional<ReleaseRecord> record;
        // Zero sets no lower limit: a manifest without a serial still installs if nothing is
        // recorded, whereas a limit of 5 gives NoSerial{5}.
        std::uint64_t min_serial;
        ReleaseDecision decision;
    };
    ReleaseRecord other_bytes = recorded;
    other_bytes.manifest_sha256 = sha256_hex("another manifest of serial 7");
    // A serial must reach the larger of the recorded one and min_serial: serial 6 with 3 recorded
    // and a lowest of 9 gives OlderSerial{6, 9}, but with 7 recorded and a lowest of 3 it gives
    // OlderSerial{6, 7}. Hashes matter when the serial equals the recorded one. Expiry is told
    // after a lower serial, and a manifest that expires exactly at now still installs.
    const Case cases[] = {
        {"nothing recorded", 1, {}, {}, 0, InstallIt{}},
        {"rising", 8, {}, recorded, 0, InstallIt{}},
        {"equal, the same bytes", 7, {}, recorded, 0, InstallIt{}},
        {"equal, other bytes", 7, {}, other_bytes, 0, OtherManifest{7}},
        {"lower", 5, {}, recorded, 0, OlderSerial{5, 7}},
        {"lower, serial 0", 0, {}, recorded, 0, OlderSerial{0, 7}},
        {"absent, nothing recorded", {}, {}, {}, 0, InstallIt{}},
        {"absent, a serial recorded", {}, {}, recorded, 0, NoSerial{7}},
        {"absent, serial 0 recorded", {}, {}, ReleaseRecord{0, "", "", ""}, 0, NoSerial{0}},
        {"below the lowest serial", 4, {}, {}, 5, OlderSerial{4, 5}},
        {"at the lowest serial", 5, {}, {}, 5, InstallIt{}},
        {"absent, a lowest serial", {}, {}, {}, 5, NoSerial{5}},
        {"recorded below the lowest serial", 6, {}, ReleaseRecord{3, "", "", ""}, 9, OlderSerial{6, 9}},
        {"lowest serial below the recorded one", 6, {}, recorded, 3, OlderSerial{6, 7}},
        {"the lowest serial, above the recorded one, needs no same bytes",
         9,
         {},
         ReleaseRecord{3, "", "", ""},
         9,
         InstallIt{}},
        {"expires later", 8, now + 1, recorded, 0, InstallIt{}},
        {"expires this second", 8, now, recorded, 0, InstallIt{}},
        {"expired", 8, now - 1, recorded, 0, Expired{now - 1}},
        {"expired, nothing recorded", {}, now - 86400, {}, 0, Expired{now - 86400}},
        {"equal and expired", 7, now - 1, recorded, 0, Expired{now - 1}},
        {"lower and expired: told as lower", 5, now - 1, recorded, 0, OlderSerial{5, 7}},
    };
    for (const Case& c : cases) {
        Manifest m{"1", "100", "", {}, {}, c.serial, c.expires, std::nullopt, std::nullopt, {}, {}};
        EXPECT_EQ(decide_release(m, sha256_hex(bytes), c.record, now, c.min_serial), c.decision) << c.name;
    }
}

TEST(DecideRelease, WhatARefusalSays) {
    // The decisions below are built by hand, and the wording follows them, not this manifest:
    // NoSerial is logged as "it has no serial" although the serial here is 5.
    const Manifest m{"5", "500", "", {}, {}, 5, std::nullopt, std::nullopt, std::nullopt, {}, {}};
    struct Case {
        ReleaseDecision decision;
        std::string log_line, failure;
    };
    const std::string older = "this release is older than the installed one";
    // Three refusals share one failure text, so only the log line tells them apart. The expiry
    // 1800403200 is 403200 seconds, or 4 days and 16 hours, after now, which lands on midnight
    // UTC.
    const Case cases[] = {
        {OlderSerial{5, 7},
         "not installing release 5 (build 500): older than the installed one (serial 5 < 7)", older},
        {NoSerial{7},
         "not installing release 5 (build 500): it has no serial, and the installed one has serial 7", older},
        {OtherManifest{7},
         "not installing release 5 (build 500): the installed release has the same serial (7) but another "
         "manifest",
         older},
        {Expired{1800403200}, "not installing release 5 (build 500): it expired on 2027-01-20T00:00:00Z",
         "this release expired on 2027-01-20T00:00:00Z; the server has not published a newer one"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal_log_line(m, c.decision), c.log_line);
        EXPECT_EQ(refusal_failure_text(c.decision), c.failure);
    }
}

}  // namespace
}  // namespace quenwold
