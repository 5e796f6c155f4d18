#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "quenwold/install/hash.hpp"

namespace quenwold::publish::testing {
namespace {

const std::string unsigned_line = "This update is not signed by Quenwold. Not installing it.\n";

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0xf];
    }
    return hex;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(ReleaseTest, VerifySaysWhatTheLauncherWouldConclude) {
    ASSERT_EQ(pack("1042").status, 0);
    const std::string manifest = read_all(out / "manifest.json"),
                      signature = read_all(out / "manifest.json.sig");
    const std::string b_object = sha256_hex("bbb"), game_object = sha256_hex(
                                                        "\x7f"
                                                        "ELF the game");
    Outcome other_key = publish({"keygen", (dir / "other.pem").string()});
    ASSERT_EQ(other_key.status, 0);

    struct Case {
        const char* name;
        std::function<void()> change;
        std::string key;  // empty: the release key
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"untouched", [] {}, "", "{verdict}", 0},
        {"one byte of the manifest changed",
         [&] {
             std::string m = manifest;
             m[m.find("1.4.2")] = '2';
             write_all(out / "manifest.json", m);
         },
         "", unsigned_line, 1},
        {"a line feed added to the manifest", [&] { write_all(out / "manifest.json", manifest + "\n"); }, "",
         unsigned_line, 1},
        {"another key", [] {}, other_key.out.substr(0, 64), unsigned_line, 1},
        {"signature in capitals with a CRLF",
         [&] {
             write_all(out / "manifest.json.sig",
                       upper(read_all(out / "manifest.json.sig").substr(0, 128)) + "\r\n");
         },
         "", "{verdict}", 0},
        {"signature that is not UTF-8",
         [&] { write_all(out / "manifest.json.sig", signature.substr(0, 127) + "\xc3"); }, "", unsigned_line,
         1},
        {"empty signature", [&] { write_all(out / "manifest.json.sig", ""); }, "", unsigned_line, 1},
        {"shared object deleted", [&] { fs::remove(out / "files" / b_object); }, "",
         "{verdict}"
         "missing: copy-of-b.pak (files/" +
             b_object +
             ")\n"
             "missing: data/b.pak (files/" +
             b_object + ")\n",
         1},
        {"object with other content", [&] { write_all(out / "files" / game_object, "not the game"); }, "",
         "{verdict}wrong: quenwold.exe (files/" + game_object + ")\n", 1},
        {"no signature", [&] { fs::remove(out / "manifest.json.sig"); }, "",
         "Can't reach the Quenwold server\n" + (out / "manifest.json.sig").string() +
             ": No such file or directory (os error 2)\n",
         1},
    };
    for (const Case& c : cases) {
        c.change();
        Outcome r = publish({"verify", "--key", c.key.empty() ? public_key : c.key, out.string()});
        std::string want = c.out;
        if (auto at = want.find("{verdict}"); at != std::string::npos) want.replace(at, 9, verdict());
        EXPECT_EQ(r.out, want) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        ASSERT_EQ(pack("1042").status, 0) << c.name;  // puts everything right again
    }
}

const std::string unsigned_launcher_warning =
    "quenwold-publish verify: warning: the release's launcher carries no Authenticode signature, so Windows "
    "names no publisher for it; sign launcher.exe before pack\n";

TEST_F(ReleaseTest, VerifyWarnsOfALauncherWithoutAnAuthenticodeSignature) {
    const std::string signed_image = signed_pe_image("launcher build 1");
    struct Case {
        const char* name;
        std::string launcher;
        std::string err;
    };
    const Case cases[] = {
        {"signed", signed_image, ""},
        {"a PE image without a certificate table", pe_image(0, 0, "launcher build 1"),
         unsigned_launcher_warning},
        {"cut off in its certificate table", signed_image.substr(0, signed_image.size() - 1),
         unsigned_launcher_warning},
        {"a PE image cut off before its headers", signed_image.substr(0, 40), unsigned_launcher_warning},
        // A launcher built for another system is no Windows program to sign.
        {"not a PE image",
         "\x7f"
         "ELF launcher build 1",
         ""},
    };
    for (const Case& c : cases) {
        write_all(launcher, c.launcher);
        ASSERT_EQ(pack("1042").status, 0) << c.name;
        Outcome r = verify();
        EXPECT_EQ(r.out, verdict()) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }

    // A launcher object that is missing says so; what it would have carried is unknown.
    fs::remove(out / "files" / sha256_hex(read_all(launcher)));
    Outcome r = verify();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

// The tool and openssl agree on keys and signatures in both directions.
TEST_F(ReleaseTest, KeysAndSignaturesOfOpensslWork) {
    if (!have_openssl()) GTEST_SKIP() << "no openssl program";
    fs::path openssl_key = dir / "openssl.pem";
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", openssl_key.string()}).status, 0);
    Outcome shown = publish({"pubkey", openssl_key.string()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::string openssl_public = shown.out.substr(0, 64);
    Outcome packed =
        publish({"pack", "--key", openssl_key.string(), "--version", "2.0", "--build", "2000", "--launcher",
                 launcher.string(), "--game", game.string(), "--serial", "20", out.string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    Outcome checked = publish({"verify", "--key", openssl_public, out.string()});
    EXPECT_EQ(checked.out, "release 2.0 (build 2000)\nserial 20, never expires\n");
    EXPECT_EQ(checked.status, 0);

    auto openssl_sign = [&](const fs::path& document) {
        fs::path signature = dir / "openssl.sig";
        Outcome r = openssl({"pkeyutl", "-sign", "-rawin", "-inkey", openssl_key.string(), "-in",
                             document.string(), "-out", signature.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return to_hex(read_all(signature));
    };
    // Ed25519 signatures are deterministic, so both must have signed the same bytes the same way.
    EXPECT_EQ(openssl_sign(out / "manifest.json") + "\n", read_all(out / "manifest.json.sig"));

    struct Case {
        const char* name;
        std::string document;
        std::string verdict;
    };
    const std::string launcher_entry = R"({"path": "launcher.exe", "sha256": ")" +
                                       sha256_hex(launcher_bytes) + R"(", "size": )" +
                                       std::to_string(launcher_bytes.size()) + "}";
    const Case cases[] = {
        {"written by hand",
         "{\"game\": [], \"build\": \"7\", \"version\": \"hand\", \"launcher\": " + launcher_entry + "}",
         "release hand (build 7)\n"},
        {"not JSON", "{\"version\": \"1\"",
         "The update failed: EOF while parsing an object at line 1 column "},
        {"a path outside",
         "{\"version\": \"1\", \"build\": \"7\", \"launcher\": " + launcher_entry +
             ", \"game\": [{\"path\": \"../evil.dll\", \"sha256\": \"" + sha256_hex("x") +
             "\", \"size\": 1}]}",
         "The update failed: a file outside the install: ../evil.dll\n"},
        {"a build outside",
         "{\"version\": \"1\", \"build\": \"..\", \"launcher\": " + launcher_entry + ", \"game\": []}",
         "The update failed: a file outside the install: ..\n"},
    };
    for (const Case& c : cases) {
        write_all(out / "manifest.json", c.document);
        write_all(out / "manifest.json.sig", openssl_sign(out / "manifest.json"));
        Outcome r = publish({"verify", "--key", openssl_public, out.string()});
        EXPECT_TRUE(r.out.starts_with(c.verdict)) << c.name << ": " << r.out;
        EXPECT_EQ(r.status, c.verdict.starts_with("release") ? 0 : 1) << c.name;
    }
}

TEST(CommandLine, HelpForTheToolAndEveryCommand) {
    Outcome tool = publish({"--help"});
    EXPECT_EQ(tool.status, 0);
    for (const char* command :
         {"keygen KEYFILE", "pubkey KEYFILE",
          "pack --key KEYFILE --version V --build B [--notes FILE] --launcher FILE [--game DIR] [--serial N] "
          "[--allow-lower-serial] [--expires-in DAYS] [--no-game-executable] [--follow-links] OUTDIR",
          "resign --key KEYFILE --expires-in DAYS OUTDIR", "verify --key HEX [--ca-bundle FILE] OUTDIR|URL"})
        EXPECT_NE(tool.out.find(std::string("quenwold-publish ") + command + "\n"), std::string::npos)
            << command;
    for (const char* command : {"keygen", "pubkey", "pack", "resign", "verify"}) {
        for (const char* help : {"--help", "-h"}) {
            Outcome r = publish({command, help});
            EXPECT_EQ(r.status, 0) << command;
            EXPECT_TRUE(r.out.starts_with(std::string("Usage: quenwold-publish ") + command + " ")) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    // Asking for help does nothing else, whatever else is on the line.
    TempDir dir;
    EXPECT_EQ(publish({"keygen", (dir / "k.pem").string(), "--help"}).status, 0);
    EXPECT_FALSE(fs::exists(dir / "k.pem"));
}

TEST(CommandLine, UsageErrorsAreOneLineAndExitWith2) {
    TempDir dir;
    const std::string key = (dir / "k.pem").string(), out = (dir / "out").string();
    ASSERT_EQ(publish({"keygen", key}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "quenwold-publish: no command given (see quenwold-publish --help)"},
        {{"publish"}, "quenwold-publish: unknown command publish (see quenwold-publish --help)"},
        {{"keygen"}, "quenwold-publish keygen: KEYFILE is missing (see quenwold-publish keygen --help)"},
        {{"pubkey", key, key}, "quenwold-publish pubkey: unexpected argument " + key + " (see"},
        {{"pack", "--version", "1", "--build", "1", "--launcher", key, out},
         "quenwold-publish pack: --key is missing"},
        {{"pack", "--key", key, "--build", "1", "--launcher", key, out}, "--version is missing"},
        {{"pack", "--key", key, "--version", "1", "--launcher", key, out}, "--build is missing"},
        {{"pack", "--key", key, "--version", "1", "--build", "1", out}, "--launcher is missing"},
        {{"pack", "--key", key, "--version", "1", "--build", "1", "--launcher", key}, "OUTDIR is missing"},
        {{"pack", "--key", key, "--key=" + key, "--version", "1", "--build", "1", "--launcher", key, out},
         "--key is given twice"},
        {{"pack", "--channel", "beta", out}, "unknown option --channel"},
        {{"pack", "--key"}, "--key needs a value"},
        {{"verify", out}, "quenwold-publish verify: --key is missing"},
        {{"verify", "--key", "abc", out}, "--key takes the 64 hexadecimal digits"},
        {{"verify", "--key", key, out}, "--key takes the 64 hexadecimal digits"},
        {{"verify", "--key", std::string(62, 'a'), out}, "--key takes the 64 hexadecimal digits"},
        {{"verify", "--key", std::string(64, 'a')}, "OUTDIR or URL is missing"},
    };
    for (const Case& c : cases) {
        Outcome r = publish(c.args);
        std::string shown = c.args.empty() ? "(nothing)" : c.args[0] + " ...";
        EXPECT_EQ(r.status, 2) << shown << ": " << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.err.ends_with(" --help)\n")) << r.err;
    }
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace quenwold::publish::testing
