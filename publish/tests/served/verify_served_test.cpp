// verify against a live server: the loopback HTTPS update server of
// tests/fixtures, reached through the launcher's own client.

#include <gtest/gtest.h>

#include "../../../client/tests/fixture.hpp"
#include "../fixture.hpp"
#include "quenwold/install/hash.hpp"

namespace quenwold::publish::testing {
namespace {

// Packs each release straight into the folder that the loopback server serves, so a test can
// damage files on disk or set faults in the server and then ask verify about the URL. The tests
// compare the tool's exact output, since a user reads the state of the server from it.
class ServedReleaseTest : public ReleaseTest {
protected:
    void SetUp() override {
        // The base SetUp comes first; then out is moved below the server's folder before the first
        // pack, so that pack writes what the server will serve. If the ASSERT fails, the test body
        // is not run.
        ReleaseTest::SetUp();
        out = dir / "server" / "root";
        ASSERT_EQ(pack("1042").status, 0);
    }
    // Checks whole files only, with extra options placed before the URL. Without a CA option in
    // extra, the connection fails on the certificate, which one of the tests relies on.
    Outcome verify_served(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"verify", "--key", public_key, "--whole-files"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(server.base_url());
        return publish(args);
    }
    std::vector<std::string> test_ca() const { return {"--ca-bundle", test::pki_file("ca.pem").string()}; }

    // The base class is built first, so dir exists when this initializer uses it, and the server
    // is destroyed before the base class is.
    test::UpdateServer server{dir / "server"};
};

// The verdict and object lines; the serial line after the release line is
// the serial tests' concern.
std::string without_serial_line(const std::string& out) {
    const auto first = out.find('\n');
    // Output whose second line is no serial line, such as "Can't reach the Quenwold server" and
    // its reason, comes back unchanged. 7 is the length of "serial ". When the first line feed
    // ends the text, first + 1 equals its size, which compare accepts as an empty rest.
    if (first == std::string::npos || out.compare(first + 1, 7, "serial ") != 0) return out;
    const auto second = out.find('\n', first + 1);
    // "release 1.4.2 (build 1042)\nserial 1, never expires\nmissing: x\n" becomes "release 1.4.2
    // (build 1042)\nmissing: x\n".
    return out.substr(0, first + 1) + (second == std::string::npos ? "" : out.substr(second + 1));
}

TEST_F(ServedReleaseTest, SaysWhatTheLauncherWouldConcludeOfTheServer) {
    // Two files have the content "bbb" and share one object, so removing it gives two missing
    // lines. The game's text is split after \x7f because the E that follows is a hexadecimal digit
    // and would be read as part of the escape.
    const std::string b_object = sha256_hex("bbb"), game_object = sha256_hex(
                                                        "\x7f"
                                                        "ELF the game");
    const std::string manifest_url = server.base_url() + "manifest.json";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string out;
        int status;
    };
    // Failures still belong to the verdict, so they are expected on stdout with stderr empty. In
    // the case of the cut object, the game is 13 bytes long; four answers of 3 bytes bring 12,
    // which leaves the 1 byte that the message names.
    const Case cases[] = {
        {"a good release", [] {}, "release 1.4.2 (build 1042)\n", 0},
        {"fetched as the launcher fetches: redirected and gzip-encoded",
         [&] { server.set_faults(R"({"manifest.json": {"redirect": 2}, "*": {"gzip": true}})"); },
         "release 1.4.2 (build 1042)\n", 0},
        {"an object missing and one wrong",
         [&] {
             fs::remove(out / "files" / b_object);
             write_all(out / "files" / game_object, "not the game");
         },
         "release 1.4.2 (build 1042)\n"
         "missing: copy-of-b.pak (files/" +
             b_object +
             "): http status: 404\n"
             "missing: data/b.pak (files/" +
             b_object + "): http status: 404\nwrong: quenwold.exe (files/" + game_object + ")\n",
         1},
        // Continued from where each cut stopped, as the launcher does, until
        // its pauses run out: four answers of 3 bytes each.
        {"an object cut short every time",
         [&] { server.set_faults("{\"files/" + game_object + "\": {\"cut_after\": 3}}"); },
         "release 1.4.2 (build 1042)\nmissing: quenwold.exe (files/" + game_object +
             "): transfer closed with 1 bytes remaining to read\n",
         1},
        {"no manifest", [&] { server.set_faults(R"({"manifest.json": {"status": 404}})"); },
         "Can't reach the Quenwold server\n" + manifest_url + ": http status: 404\n", 1},
        {"another signature", [&] { write_all(out / "manifest.json.sig", std::string(128, '0') + "\n"); },
         "This update is not signed by Quenwold. Not installing it.\n", 1},
    };
    for (const Case& c : cases) {
        c.change();
        Outcome r = verify_served(test_ca());
        EXPECT_EQ(without_serial_line(r.out), c.out) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        // Faults stay set in the server until they are replaced, so they are cleared before the
        // next case.
        server.set_faults("{}");
        ASSERT_EQ(pack("1042").status, 0) << c.name;  // puts everything right again
    }
}

// Chunks as the launcher will fetch them: each list and chunk by its name.
TEST_F(ServedReleaseTest, ChecksTheChunksAServerServes) {
    whole_files = false;
    fs::remove_all(out);
    serial = 0;
    ASSERT_EQ(pack("1042").status, 0);
    // Calls publish directly because verify_served adds --whole-files.
    Outcome r = publish(
        {"verify", "--key", public_key, "--ca-bundle", test::pki_file("ca.pem").string(), server.base_url()});
    EXPECT_EQ(without_serial_line(r.out), "release 1.4.2 (build 1042)\n");
    EXPECT_EQ(r.status, 0) << r.out;

    const FileEntry big = written_manifest().game[3];
    // The index above depends on the order of the manifest's entries; this stops the test if
    // another file has moved into that place.
    ASSERT_EQ(big.path, "data/level.1/a..b.pak");
    // The object that the entry's chunks names is removed, and verify reports it under the path of
    // the file it belongs to.
    fs::remove(out / "chunks" / big.chunks->sha256);
    r = publish(
        {"verify", "--key", public_key, "--ca-bundle", test::pki_file("ca.pem").string(), server.base_url()});
    EXPECT_EQ(without_serial_line(r.out),
              "release 1.4.2 (build 1042)\nmissing: data/level.1/a..b.pak (chunks/" + big.chunks->sha256 +
                  "): http status: 404\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(ServedReleaseTest, WarnsOfALauncherWithoutAnAuthenticodeSignature) {
    Outcome r = verify_served(test_ca());
    EXPECT_EQ(r.err, "");
    // An offset and size of 0 make a PE image with an empty certificate table. It has to be
    // written before pack, which takes the launcher from this path.
    write_all(launcher, pe_image(0, 0, "launcher build 1"));
    ASSERT_EQ(pack("1043").status, 0);
    r = verify_served(test_ca());
    // A missing Authenticode signature is only a warning on stderr; the release still passes.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(
        r.err,
        "quenwold-publish verify: warning: the release's launcher carries no Authenticode signature, so "
        "Windows names no publisher for it; sign launcher.exe before pack\n");
}

TEST_F(ServedReleaseTest, ReportsALauncherForAnotherSystem) {
    if (!have_openssl()) GTEST_SKIP() << "no openssl program";
    // The edit has to leave a manifest whose signature holds, or verify would stop there and not
    // reach the launcher's system.
    ASSERT_TRUE(edit_manifest([](std::string& json) {
        const std::string member = "\"platform\": \"windows-x64\"";
        json.replace(json.find(member), member.size(), "\"platform\": \"linux-x64\"");
    }));
    Outcome r = verify_served(test_ca());
    EXPECT_EQ(without_serial_line(r.out), "release 1.4.2 (build 1042)\nwrong system: launcher.exe (files/" +
                                              sha256_hex(launcher_bytes) +
                                              ") is a windows-x64 program; the release is for linux-x64\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(ServedReleaseTest, TrustsOnlyTheLaunchersRootsOrTheGivenOnes) {
    // The launcher's built-in roots do not vouch for the test CA.
    Outcome r = verify_served();
    EXPECT_EQ(r.out, "Can't reach the Quenwold server\n" + server.base_url() +
                         "manifest.json: SSL certificate problem: unable to get local issuer certificate\n");
    EXPECT_EQ(r.status, 1);

    // This bundle exists but doesn't contain the issuer of the server's certificate, so giving a
    // bundle does not switch the check off.
    r = verify_served({"--ca-bundle", test::pki_file("untrusted-ca.pem").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Can't reach the Quenwold server\n")) << r.out;

    // A bundle that can't be read is a local error and goes to stderr, unlike the verdicts about
    // the server on stdout.
    r = verify_served({"--ca-bundle", (dir / "none.pem").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quenwold-publish verify: " + (dir / "none.pem").string() +
                         ": No such file or directory (os error 2)\n");

    // Comes last because the calls above need a running server. Its base_url is still used for the
    // expected text.
    server.stop();
    r = verify_served(test_ca());
    EXPECT_EQ(r.out,
              "Can't reach the Quenwold server\n" + server.base_url() + "manifest.json: connection failed\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(ServedReleaseTest, RefusesWhatCannotBeALaunchersBaseUrl) {
    const std::string base = server.base_url();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string url_message =
        "quenwold-publish verify: the URL must be a base URL as the launcher is built with: https://.../, "
        "ending in "
        "/ (see quenwold-publish verify --help)\n";
    // In order: the closing slash cut off; "https" replaced by "http", as substr(5) keeps
    // everything from "://" on; a scheme without a host; and a folder given together with an
    // option meant for URLs.
    const Case cases[] = {
        {{base.substr(0, base.size() - 1)}, url_message},
        {{"http" + base.substr(5)}, url_message},
        {{"https://"}, url_message},
        {{"--ca-bundle", test::pki_file("ca.pem").string(), out.string()},
         "quenwold-publish verify: --ca-bundle is for a URL, not a folder (see quenwold-publish verify "
         "--help)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"verify", "--key", public_key, "--whole-files"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = publish(args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.err, c.message) << c.args.back();
        EXPECT_EQ(r.out, "");
    }
    // The arguments are refused before any connection is made, so the server has seen no request
    // in the whole test.
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quenwold::publish::testing
