/*
 * Runs quenwold-publish as a process and checks how pack and resign choose the serial and expiry
 * in manifest.json, and how verify reports them. Most tests pack into the fixture's out folder,
 * change or repack it, then compare the tool's output, its exit status and the files it left. The
 * folder carries its manifest from one run to the next, so the order of the steps inside a test
 * matters. The last test checks option values on the command line alone, with no release packed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "fixture.hpp"
#include "quenwold/install/utc_time.hpp"
#include "quenwold/install/verify.hpp"

namespace quenwold::publish::testing {
namespace {

// Whole seconds since the Unix epoch, the unit in which a manifest's expires is compared. The
// tests that use it take a reading before the tool runs, and where they need an upper bound
// another one after, because the second at which the tool reads its own clock is not known.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Packs one release after another into one folder, each step with its own options.
TEST_F(ReleaseTest, TheSerialRisesWithEveryPack) {
    // All steps share one folder, so each starts from the serial that the last accepted step left
    // there.
    struct Step {
        const char* name;
        std::vector<std::string> options;
        std::optional<std::uint64_t> serial;  // none: refused
        // Part of the message on stderr, looked for only when the step is refused; accepted steps
        // leave it empty.
        std::string error;
    };
    // The order is part of the test. The folder goes from no serial to 5, then to 6 by default;
    // two refusals leave it at 6; the flag takes it down to 2; then come 100 and the largest
    // 64-bit value, to which nothing can be added. Moving a row changes what the rows after it
    // should expect.
    const Step steps[] = {
        {"a fresh folder needs --serial",
         {},
         {},
         "holds no manifest.json: give the serial of this first "
         "release with --serial N"},
        {"the first serial", {"--serial", "5"}, 5, ""},
        {"one more than the folder's", {}, 6, ""},
        {"equal is not above", {"--serial", "6"}, {}, "serial 6 is not above 6, the serial of "},
        {"lower is not above",
         {"--serial", "2"},
         {},
         "; to roll back, pack the old files with a higher serial"},
        {"lower when told", {"--serial", "2", "--allow-lower-serial"}, 2, ""},
        {"a jump", {"--serial", "100"}, 100, ""},
        {"the largest", {"--serial", "18446744073709551615"}, UINT64_MAX, ""},
        {"none above the largest", {}, {}, "has the highest serial there is"},
    };
    for (const Step& s : steps) {
        // The manifest's bytes before the step, or an empty string when there is none. For the
        // first step, empty before and after shows that a refused pack creates no manifest.
        const std::string before = fs::exists(out / "manifest.json") ? read_all(out / "manifest.json") : "";
        std::vector<std::string> args{"pack",       "--key", key.string(), "--version",       "1.4.2",
                                      "--build",    "1042",  "--launcher", launcher.string(), "--game",
                                      game.string()};
        // The step's options go in before the folder, which is added last as the positional
        // argument.
        args.insert(args.end(), s.options.begin(), s.options.end());
        args.push_back(out.string());
        Outcome r = publish(args);
        if (!s.serial) {
            // Status 1 and not 2: the options are well formed, and it is the state of the folder
            // that rules the pack out.
            EXPECT_EQ(r.status, 1) << s.name;
            EXPECT_NE(r.err.find(s.error), std::string::npos) << s.name << ": " << r.err;
            // Exactly one line feed means that the refusal is a single, finished line.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(fs::exists(out / "manifest.json") ? read_all(out / "manifest.json") : "", before)
                << s.name;
            continue;
        }
        ASSERT_EQ(r.status, 0) << s.name << ": " << r.err;
        EXPECT_EQ(written_manifest().serial, s.serial) << s.name;
        // The leading line feed ties the text to the start of a line. It says "never expires"
        // because no step passes --expires-in.
        EXPECT_NE(r.out.find("\nserial " + std::to_string(*s.serial) + ", never expires\n"),
                  std::string::npos)
            << r.out;
    }
}

// Covers two manifests from which pack can't take a next serial: one that parses but names none,
// where the user has to give it, and one that doesn't parse, which is refused even when a serial
// is given.
TEST_F(ReleaseTest, AFolderWhoseManifestHasNoSerialNeedsOne) {
    ASSERT_EQ(pack("1042").status, 0);
    // A manifest from before serials, as an older publisher wrote it.
    std::string json = read_all(out / "manifest.json");
    // Relies on the exact line that pack writes for the first serial, 1. If that layout changes,
    // find returns npos and erase throws, so the test fails here instead of going on with an
    // unedited manifest.
    json.erase(json.find("  \"serial\": 1,\n"), std::string("  \"serial\": 1,\n").size());
    write_all(out / "manifest.json", json);
    Outcome r = publish({"pack", "--key", key.string(), "--version", "1", "--build", "1043", "--launcher",
                         launcher.string(), out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("manifest.json has no serial: give this release's with --serial N"),
              std::string::npos)
        << r.err;
    // A refused pack leaves the edited manifest byte for byte as it was.
    EXPECT_EQ(read_all(out / "manifest.json"), json);

    // The text is 12 characters long and stops where the value should begin, hence "column 12" in
    // the message below. --serial 9 is passed so that a missing serial can't be the reason for the
    // refusal.
    write_all(out / "manifest.json", "{\"version\": ");
    r = publish({"pack", "--key", key.string(), "--version", "1", "--build", "1043", "--launcher",
                 launcher.string(), "--serial", "9", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("manifest.json: not a manifest: EOF while parsing a value at line 1 column 12"),
              std::string::npos)
        << r.err;
}

TEST_F(ReleaseTest, ExpiryIsWrittenAndVerifyTellsIt) {
    const std::int64_t before = now_seconds();
    ASSERT_EQ(pack("1042", {"--expires-in", "30"}).status, 0);
    const std::int64_t after = now_seconds();
    Manifest m = written_manifest();
    // The lines below dereference expires, so the test has to stop here if it is empty.
    ASSERT_TRUE(m.expires);
    // 30 days are 30 * 86400 = 2592000 seconds. The expiry has to lie that far after some moment
    // between the two clock readings.
    EXPECT_GE(*m.expires, before + 30 * 86400);
    EXPECT_LE(*m.expires, after + 30 * 86400);
    const std::string json = read_all(out / "manifest.json");
    // One long search text checks the order, indentation and neighbours of these members together.
    // Other tests edit the manifest by searching for such lines, so they depend on this layout
    // too.
    EXPECT_NE(
        json.find("\n  \"build\": \"1042\",\n  \"product\": \"quenwold\",\n  \"platform\": \"windows-x64\",\n"
                  "  \"serial\": 1,\n  \"expires\": \"" +
                  utc_time_text(*m.expires) + "\",\n  \"notes\": "),
        std::string::npos)
        << json;
    // The expected text above comes from utc_time_text itself; this checks the form of the date
    // without its help.
    EXPECT_TRUE(std::regex_search(json, std::regex(R"("expires": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")")));
    Outcome checked = verify();
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out,
              "release 1.4.2 (build 1042)\nserial 1, expires " + utc_time_text(*m.expires) + "\n");

    // Less than a week left: a warning, and still sound.
    ASSERT_EQ(pack("1043", {"--expires-in", "6"}).status, 0);
    // Packed into the same folder without --serial, so 1 becomes 2. Six days are under the limit
    // of 7 and bring the warning, which the 30 days above did not; the status stays 0.
    checked = verify();
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out, "release 1.4.2 (build 1043)\nserial 2, expires " +
                               utc_time_text(*written_manifest().expires) +
                               "\nwarning: it expires in less than 7 days; re-sign it with quenwold-publish "
                               "resign before then\n");
}

// --expires-in takes at least one day, so pack can't make a release that is already expired. The
// test writes a past date into the manifest and signs the result with openssl.
TEST_F(ReleaseTest, VerifyFailsAnExpiredRelease) {
    if (!have_openssl()) GTEST_SKIP() << "no openssl program";
    ASSERT_EQ(pack("1042").status, 0);
    std::string json = read_all(out / "manifest.json");
    // Placed before notes, which is where pack itself writes an expiry.
    json.insert(json.find("  \"notes\""), "  \"expires\": \"2001-01-01T00:00:00Z\",\n");
    write_all(out / "manifest.json", json);
    // The signature covers the exact bytes of the file, so signing has to follow the write. With
    // the old signature, verify would stop there and not get as far as the expiry.
    Outcome signature = openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in",
                                 (out / "manifest.json").string(), "-out", (dir / "raw.sig").string()});
    ASSERT_EQ(signature.status, 0) << signature.err;
    std::string raw = read_all(dir / "raw.sig"), hex;
    // High half of the byte first, so 0xa5 becomes "a5", and the 64 bytes of an Ed25519 signature
    // become 128 digits. The unsigned char keeps bytes from 0x80 up from giving a negative index.
    for (unsigned char c : raw) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    write_all(out / "manifest.json.sig", hex + "\n");

    Outcome checked = verify();
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.out,
              "release 1.4.2 (build 1042)\nserial 1, expires 2001-01-01T00:00:00Z\n"
              "expired: launchers install nothing of it; re-sign it with quenwold-publish resign\n");

    // resign brings it back: serial + 1, a new expiry, the same objects.
    Outcome resigned = publish({"resign", "--key", key.string(), "--expires-in", "90", out.string()});
    ASSERT_EQ(resigned.status, 0) << resigned.err;
    EXPECT_EQ(verify().status, 0);
    EXPECT_EQ(written_manifest().serial, 2u);
}

TEST_F(ReleaseTest, ResignChangesTheSerialExpiryAndSignatureOnly) {
    ASSERT_EQ(pack("1042", {"--serial", "41", "--expires-in", "3"}).status, 0);
    const Manifest packed = written_manifest();
    std::map<std::string, fs::file_time_type> objects;
    // Objects that were just packed carry almost the present time, and a rewrite might not show.
    // Set back by a year, a rewritten object stands out by its new time.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const auto& e : fs::directory_iterator(out / "files")) {
        fs::last_write_time(e.path(), long_ago);
        objects[e.path().filename().string()] = long_ago;
    }
    const std::string old_signature = read_all(out / "manifest.json.sig");

    const std::int64_t before = now_seconds();
    Outcome r = publish({"resign", "--key", key.string(), "--expires-in", "60", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    Manifest m = written_manifest();
    ASSERT_TRUE(m.expires);
    EXPECT_EQ(r.out,
              "re-signed release 1.4.2 (build 1042): serial 42, expires " + utc_time_text(*m.expires) + "\n");
    EXPECT_EQ(m.serial, 42u);
    EXPECT_GE(*m.expires, before + 60 * 86400);
    // A copy with the two members that may change set back to their packed values. Comparing it
    // whole shows that no other compared member moved, without listing them.
    Manifest same = m;
    same.serial = packed.serial;
    same.expires = packed.expires;
    EXPECT_EQ(same, packed);
    // The serial and expiry are part of the signed bytes, so an unchanged signature would mean
    // that the new manifest was not signed.
    EXPECT_NE(read_all(out / "manifest.json.sig"), old_signature);
    auto verified =
        verify_manifest(read_all(out / "manifest.json"), read_all(out / "manifest.json.sig"), public_key);
    ASSERT_TRUE(verified);
    for (const FileEntry& e : m.game) EXPECT_TRUE(e.chunks) << e.path;  // still named
    EXPECT_EQ(*verified, m);
    std::map<std::string, fs::file_time_type> after;
    for (const auto& e : fs::directory_iterator(out / "files"))
        after[e.path().filename().string()] = fs::last_write_time(e.path());
    // Comparing whole maps catches objects that were added or removed as well as ones that were
    // written again.
    EXPECT_EQ(after, objects);
    EXPECT_EQ(verify().out,
              "release 1.4.2 (build 1042)\nserial 42, expires " + utc_time_text(*m.expires) + "\n");
}

// Status 1 stands for a release that can't be re-signed, 2 for an incomplete command line.
TEST_F(ReleaseTest, ResignRefusesWhatItDidNotSign) {
    ASSERT_EQ(pack("1042").status, 0);
    ASSERT_EQ(publish({"keygen", (dir / "other.pem").string()}).status, 0);
    const std::string manifest = read_all(out / "manifest.json"),
                      signature = read_all(out / "manifest.json.sig");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"another key",
         {"resign", "--key", (dir / "other.pem").string(), "--expires-in", "30", out.string()},
         1,
         "manifest.json: not signed by this key; only a release signed with it is re-signed"},
        {"no expiry", {"resign", "--key", key.string(), out.string()}, 2, "--expires-in is missing"},
        {"no key", {"resign", "--expires-in", "30", out.string()}, 2, "--key is missing"},
        {"no release",
         {"resign", "--key", key.string(), "--expires-in", "30", (dir / "none").string()},
         1,
         "manifest.json: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        Outcome r = publish(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Both files are compared after each case, because replacing just one of them would leave
        // a manifest and a signature that don't belong together.
        EXPECT_EQ(read_all(out / "manifest.json"), manifest) << c.name;
        EXPECT_EQ(read_all(out / "manifest.json.sig"), signature) << c.name;
    }
}

TEST(CommandLine, SerialAndExpiryOptions) {
    TempDir dir;
    const std::string key = (dir / "k.pem").string(), out = (dir / "out").string();
    ASSERT_EQ(publish({"keygen", key}).status, 0);
    // The key file also serves as the launcher: the path only has to exist, since each case is
    // meant to end at its bad option.
    const std::vector<std::string> pack{"pack",    "--key", key,          "--version", "1",
                                        "--build", "1",     "--launcher", key};
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const std::string serial_text = "--serial takes a whole number from 0 to 18446744073709551615",
                      days_text = "--expires-in takes a whole number of days from 1 to 36500";
    // The limits are tried one step outside: 18446744073709551616 is one above the largest 64-bit
    // number, and 0 and 36501 lie on either side of 1 to 36500. "+1" and "1.0" are refused
    // although they could be read as whole numbers.
    const Case cases[] = {
        {{"--serial", "abc"}, serial_text},
        {{"--serial", "-1"}, serial_text},
        {{"--serial", "+1"}, serial_text},
        {{"--serial", ""}, serial_text},
        {{"--serial", "18446744073709551616"}, serial_text},
        {{"--serial", "1.0"}, serial_text},
        {{"--expires-in", "0"}, days_text},
        {{"--expires-in", "1.5"}, days_text},
        {{"--expires-in", "36501"}, days_text},
        {{"--expires-in", "-3"}, days_text},
        {{"--allow-lower-serial=yes"}, "--allow-lower-serial takes no value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = pack;
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(out);
        Outcome r = publish(args);
        EXPECT_EQ(r.status, 2) << c.options[0];
        EXPECT_NE(r.err.find("quenwold-publish pack: " + c.message), std::string::npos) << r.err;
        // The option is refused before anything is written, and the next case again starts without
        // a folder.
        EXPECT_FALSE(fs::exists(out));
    }
    // The folder doesn't exist either, which alone would give status 1; status 2 shows that the
    // option is checked first.
    Outcome r = publish({"resign", "--key", key, "--expires-in", "0", out});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("quenwold-publish resign: " + days_text), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quenwold::publish::testing
