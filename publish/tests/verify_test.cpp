/*
 * Checks what verify says about a release folder: its output, its exit status and what goes to
 * stderr, for sound releases, damaged ones and ones written by hand. Most tests pack a good
 * release, change files or the manifest, and run the tool again. Where a changed manifest should
 * be judged by its content, it is signed again with openssl, because verify stops at a bad
 * signature before it looks further. The last two tests check the help texts and the one-line
 * usage errors of the whole command line.
 */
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
    // As unsigned char, a byte such as 0xc3 gives the digits 12 and 3, "c3". A signed char could
    // be negative and index outside the table.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0xf];
    }
    return hex;
}

std::string upper(std::string s) {
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char before the call.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(ReleaseTest, VerifySaysWhatTheLauncherWouldConclude) {
    ASSERT_EQ(pack("1042").status, 0);
    // Kept from the first pack as the base that the cases alter.
    const std::string manifest = read_all(out / "manifest.json"),
                      signature = read_all(out / "manifest.json.sig");
    // "bbb" is the content of two files that share one object, so its loss is reported for both.
    // The game's text is split so that the E after \x7f is not read as a hexadecimal digit of the
    // escape.
    const std::string b_object = sha256_hex("bbb"), game_object = sha256_hex(
                                                        "\x7f"
                                                        "ELF the game");
    Outcome other_key = publish({"keygen", (dir / "other.pem").string()});
    ASSERT_EQ(other_key.status, 0);

    struct Case {
        const char* name;
        // Runs on a freshly packed release and does the case's damage to the files in out.
        std::function<void()> change;
        std::string key;  // empty: the release key
        std::string out;
        int status;
    };
    // "{verdict}" marks where the lines for a sound release belong. A bad signature replaces those
    // lines altogether, while missing or wrong objects are listed after them. Capital digits and a
    // CRLF in the signature file are accepted; an extra line feed in the manifest is not, since it
    // is part of the signed bytes.
    const Case cases[] = {
        {"untouched", [] {}, "", "{verdict}", 0},
        {"one byte of the manifest changed",
         [&] {
             std::string m = manifest;
             // "1.4.2" becomes "2.4.2": the JSON stays valid and equally long, so only the
             // signature can show the change.
             m[m.find("1.4.2")] = '2';
             write_all(out / "manifest.json", m);
         },
         "", unsigned_line, 1},
        {"a line feed added to the manifest", [&] { write_all(out / "manifest.json", manifest + "\n"); }, "",
         unsigned_line, 1},
        {"another key", [] {}, other_key.out.substr(0, 64), unsigned_line, 1},
        {"signature in capitals with a CRLF",
         [&] {
             // The first 128 characters are the signature's digits; the line feed that pack writes
             // after them is left off and CRLF put in its place.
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
        Outcome r =
            publish({"verify", "--key", c.key.empty() ? public_key : c.key, "--whole-files", out.string()});
        std::string want = c.out;
        // Filled in here and not in the table, because the release is packed again after each case
        // and its serial changes. 9 is the length of "{verdict}".
        if (auto at = want.find("{verdict}"); at != std::string::npos) want.replace(at, 9, verdict());
        EXPECT_EQ(r.out, want) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        // Failures of the release are part of the verdict on stdout; stderr stays empty even when
        // the status is 1.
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
    // The cut image shows that a table entry in the header is not enough. Its header takes 328
    // bytes and its body 16, so the table of 19 bytes starts at 344 and should end at 363, but the
    // file has only 362 bytes.
    const Case cases[] = {
        {"signed", signed_image, ""},
        {"a PE image without a certificate table", pe_image(0, 0, "launcher build 1"),
         unsigned_launcher_warning},
        {"cut off in its certificate table", signed_image.substr(0, signed_image.size() - 1),
         unsigned_launcher_warning},
        // A launcher built for another system is no Windows program to sign.
        {"not a PE image", program_for(linux_x64, "launcher build 1"), ""},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);  // each platform's releases go into a folder of their own
        write_all(launcher, c.launcher);
        ASSERT_EQ(pack("1042").status, 0) << c.name;
        Outcome r = verify();
        EXPECT_EQ(r.out, verdict()) << c.name;
        // The warning goes to stderr, so the verdict on stdout and the status 0 are the same with
        // it and without it.
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }

    // A launcher object that is missing says so; what it would have carried is unknown.
    fs::remove(out / "files" / sha256_hex(read_all(launcher)));
    Outcome r = verify();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

// Replaces one member's text in a manifest as pack writes it: `"name": value,`
// on a line of its own; an empty value removes the line.
void replace_member(std::string& json, const std::string& name, const std::string& value) {
    // The line feed and the two spaces in front match a member of the outermost object only, not
    // one of the same name further inside.
    const auto at = json.find("\n  \"" + name + "\": ");
    // A failed ASSERT returns from this function only, so the caller goes on with the json
    // unchanged. ASSERT also needs the function to return void.
    ASSERT_NE(at, std::string::npos) << name;
    // The search starts one past at, because at is itself the line feed in front of the member.
    const auto end = json.find('\n', at + 1);
    // Replaces from the line feed in front up to, but not including, the one behind, so an empty
    // value takes out exactly one line. The new text ends in a comma, so the member must not be
    // the last of its object. value is raw JSON: a string has to bring its own quotes.
    json.replace(at, end - at, value.empty() ? "" : "\n  \"" + name + "\": " + value + ",");
}

// A manifest that names one platform beside a launcher for the other (edited
// by hand, or packed with the wrong file by a tool from before the check).
TEST_F(ReleaseTest, VerifyReportsALauncherThatIsNoProgramForTheReleasesPlatform) {
    if (!have_openssl()) GTEST_SKIP() << "no openssl program";
    // Begins with neither the MZ of a Windows program nor the ELF mark of a Linux one, so it
    // counts as no program at all.
    const std::string script = "#!/bin/sh\nexec ./game\n";
    struct Case {
        const char* name;
        std::string launcher;  // packed
        std::string platform;  // the member's new value; empty: removed
        bool script_launcher;  // the launcher entry then names a script
        std::string line;      // after the verdict; empty: none, and verify passes
    };
    const std::string pe = launcher_bytes, elf = program_for(linux_x64, "launcher build 1");
    const std::string pe_object = "launcher.exe (files/" + sha256_hex(pe) + ")",
                      elf_object = "launcher.exe (files/" + sha256_hex(elf) + ")",
                      script_object = "launcher.exe (files/" + sha256_hex(script) + ")";
    // A launcher that is a program is reported with the system it is for; a script is reported
    // with the systems that would have been accepted. Without a platform member either kind of
    // program passes, so the last case expects no line, but the script is still refused.
    const Case cases[] = {
        {"a Windows launcher in a Linux release", pe, "\"linux-x64\"", false,
         "wrong system: " + pe_object + " is a windows-x64 program; the release is for linux-x64"},
        {"a Linux launcher in a Windows release", elf, "\"windows-x64\"", false,
         "wrong system: " + elf_object + " is a linux-x64 program; the release is for windows-x64"},
        {"a launcher for a platform no launcher has", pe, "\"macos-arm64\"", false,
         "wrong system: " + pe_object + " is a windows-x64 program; the release is for macos-arm64"},
        {"a script in a Windows release", pe, "\"windows-x64\"", true,
         "wrong system: " + script_object + " is not a program for windows-x64"},
        {"a script in a release that names no platform", pe, "", true,
         "wrong system: " + script_object + " is not a program for windows-x64 or linux-x64"},
        {"a launcher in a release that names no platform", elf, "", false, ""},
    };
    for (const Case& c : cases) {
        // The launcher's system changes between cases, and a folder holds the releases of one
        // platform only.
        fs::remove_all(out);
        write_all(launcher, c.launcher);
        ASSERT_EQ(pack("1042").status, 0) << c.name;
        // The object has to be there under its own hash, or verify would report it missing instead
        // of judging what it is.
        if (c.script_launcher) write_all(out / "files" / sha256_hex(script), script);
        ASSERT_TRUE(edit_manifest([&](std::string& json) {
            replace_member(json, "platform", c.platform);
            // The entry carries the script's true hash and size, so the object matches it and only
            // the kind of file is wrong.
            if (c.script_launcher)
                replace_member(json, "launcher",
                               "{\"path\": \"launcher.exe\", \"sha256\": \"" + sha256_hex(script) +
                                   "\", \"size\": " + std::to_string(script.size()) + "}");
        }));
        Outcome r = verify();
        // The release's own lines still come first; a launcher for the wrong system adds one line
        // and turns the status to 1.
        EXPECT_EQ(r.out, verdict() + (c.line.empty() ? "" : c.line + "\n")) << c.name;
        EXPECT_EQ(r.status, c.line.empty() ? 0 : 1) << c.name;
    }
}

// The tool and openssl agree on keys and signatures in both directions.
TEST_F(ReleaseTest, KeysAndSignaturesOfOpensslWork) {
    if (!have_openssl()) GTEST_SKIP() << "no openssl program";
    fs::path openssl_key = dir / "openssl.pem";
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", openssl_key.string()}).status, 0);
    Outcome shown = publish({"pubkey", openssl_key.string()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The first 64 characters are the 32 bytes of the public key in hexadecimal, the form that
    // verify --key takes.
    std::string openssl_public = shown.out.substr(0, 64);
    // Calls publish directly to sign with the key that openssl made and not the fixture's. The
    // folder is new, so the serial has to be given.
    Outcome packed =
        publish({"pack", "--key", openssl_key.string(), "--version", "2.0", "--build", "2000", "--launcher",
                 launcher.string(), "--game", game.string(), "--serial", "20", out.string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    // First direction: an openssl key signs through the tool, and the tool accepts the result.
    Outcome checked = publish({"verify", "--key", openssl_public, out.string()});
    EXPECT_EQ(checked.out, "release 2.0 (build 2000)\nserial 20, never expires\n");
    EXPECT_EQ(checked.status, 0);

    // Second direction: openssl signs a file and the digits come back without a line feed. It uses
    // EXPECT because ASSERT can't be used in a lambda that returns a value.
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
        // Only the beginning of the output; whether it starts with "release" also decides the
        // expected status.
        std::string verdict;
    };
    // Names the launcher object that the pack above left in out, so a manifest written by hand can
    // refer to a file that is really there.
    const std::string launcher_entry = R"({"path": "launcher.exe", "sha256": ")" +
                                       sha256_hex(launcher_bytes) + R"(", "size": )" +
                                       std::to_string(launcher_bytes.size()) + "}";
    // Each document gets a valid signature, so a refusal can come only from its content. The first
    // one has no serial, platform or notes and still passes. The third and fourth try to leave the
    // install folder, one through a file's path and one through the build.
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
        // Signing reads the file, so the document has to be written first. The signature is stored
        // without a closing line feed here, and verify accepts that as well.
        write_all(out / "manifest.json.sig", openssl_sign(out / "manifest.json"));
        Outcome r = publish({"verify", "--key", openssl_public, out.string()});
        EXPECT_TRUE(r.out.starts_with(c.verdict)) << c.name << ": " << r.out;
        EXPECT_EQ(r.status, c.verdict.starts_with("release") ? 0 : 1) << c.name;
    }
}

// Releases written without pack: verify says what pack would have refused,
// and what the launcher refuses itself, and exits with 1.
TEST_F(ReleaseTest, VerifyReportsNamesPackRefuses) {
    if (!have_openssl()) GTEST_SKIP() << "no openssl program";
    ASSERT_EQ(pack("1042").status, 0);
    // Writes the document, signs those bytes and stores the digits as pack does. The lambda
    // returns nothing, so the ASSERT inside is allowed, but a failure leaves only the lambda and
    // not the test.
    auto sign = [&](const std::string& document) {
        write_all(out / "manifest.json", document);
        const fs::path signature = dir / "manifest.sig.bin";
        Outcome r = openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in",
                             (out / "manifest.json").string(), "-out", signature.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        write_all(out / "manifest.json.sig", to_hex(read_all(signature)) + "\n");
    };
    // path goes into the JSON as it stands, so a case can pass an escape: "a\\tb" here is a\tb in
    // the file, which the parser turns into a real tab.
    auto entry = [](const std::string& path, const std::string& content) {
        return "{\"path\": \"" + path + "\", \"sha256\": \"" + sha256_hex(content) +
               "\", \"size\": " + std::to_string(content.size()) + "}";
    };
    const std::string launcher_entry = entry("launcher.exe", launcher_bytes);
    auto release = [&](const std::string& build, const std::vector<std::string>& game) {
        std::string list;
        // Puts a comma before each entry but the first, so an empty list gives "[]".
        for (const std::string& e : game) list += (list.empty() ? "" : ", ") + e;
        return "{\"version\": \"1\", \"build\": \"" + build + "\", \"launcher\": " + launcher_entry +
               ", \"game\": [" + list + "], \"serial\": 99}";
    };
    // This content, like "bbb" in the cases, is that of an object packed above, so the name alone
    // is at fault.
    const std::string game_exe = entry("quenwold.exe",
                                       "\x7f"
                                       "ELF the game");
    const std::string refused = "refused by pack: \"";
    const std::string cannot = "\" cannot be installed on every player's system: ";
    struct Case {
        const char* name;
        std::string document;
        // For a refusal by the launcher itself this is the whole output and no release lines come
        // before it.
        std::string second_line;  // the verdict is "release 1 (build B)" unless this begins otherwise
    };
    const Case cases[] = {
        {"a device name", release("7", {game_exe, entry("CON", "bbb")}),
         refused + "CON" + cannot + "\"CON\" is the device CON on Windows"},
        {"a trailing dot", release("7", {game_exe, entry("dir/trail.", "bbb")}),
         refused + "dir/trail." + cannot + "\"trail.\" ends in a dot"},
        {"a forbidden character", release("7", {game_exe, entry("a?b", "bbb")}),
         refused + "a?b" + cannot + "\"a?b\" holds '?'"},
        {"a control character", release("7", {game_exe, entry("a\\tb", "bbb")}),
         refused + "a\\u0009b" + cannot + "\"a\\u0009b\" holds a control character (U+0009)"},
        {"too long", release("7", {game_exe, entry(std::string(227, 'x'), "bbb")}),
         refused + std::string(227, 'x') + cannot + "\"" + std::string(24, 'x') + "...\" is 227 bytes long"},
        {"a build Windows cannot use", release("aux", {game_exe}),
         refused + "aux" + cannot + "\"aux\" is the device AUX"},
        {"a build ending in a space", release("1.0 ", {game_exe}),
         refused + "1.0 " + cannot + "\"1.0 \" ends in a space"},
        // These the launcher refuses itself.
        {"a file and a folder",
         release("7", {game_exe, entry("readme", "1"), entry("README/notes.txt", "2")}),
         "The update failed: the release names one file twice: README/notes.txt"},
        {"non-ASCII case", release("7", {game_exe, entry("Äpfel.pak", "1"), entry("äpfel.pak", "2")}),
         "The update failed: the release names one file twice: äpfel.pak"},
    };
    for (const Case& c : cases) {
        sign(c.document);
        Outcome r = verify();
        EXPECT_EQ(r.status, 1) << c.name;
        // The launcher stops at such a release, so only the failure is printed. Names that pack
        // alone refuses are listed after the normal release lines.
        if (c.second_line.starts_with("The update failed: ")) {
            EXPECT_EQ(r.out, c.second_line + "\n") << c.name;
        } else {
            // 10 is the length of "build": " with its quotes and space; the text up to the next
            // quote is the build, so "1.0 " keeps its closing space.
            const std::string build = c.document.substr(c.document.find("\"build\": \"") + 10);
            const std::string verdict =
                "release 1 (build " + build.substr(0, build.find('"')) + ")\nserial 99, never expires\n";
            // Compares the beginning only, since some expected texts leave off the end of the
            // message, as for the device AUX.
            EXPECT_TRUE(r.out.starts_with(verdict + c.second_line)) << c.name << ":\n" << r.out;
        }
    }

    // More than a launcher reads: every launcher stops there, as at a server that fails.
    write_all(out / "manifest.json", std::string((std::size_t{64} << 20) + 1, ' '));
    // 64 * 1048576 + 1 = 67108865 bytes, one above the limit. The signature in the folder still
    // belongs to the last case, but the size is reported and not the signature.
    Outcome r = verify();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Can't reach the Quenwold server\n" + (out / "manifest.json").string() +
                         ": 67108865 bytes, more than the 64 MiB a launcher reads\n");
}

TEST(CommandLine, HelpForTheToolAndEveryCommand) {
    Outcome tool = publish({"--help"});
    EXPECT_EQ(tool.status, 0);
    // Each usage line is compared whole up to its line feed, so an option added to the tool's help
    // has to be added here as well.
    for (const char* command :
         {"keygen KEYFILE", "pubkey KEYFILE",
          "pack --key KEYFILE --version V --build B [--notes FILE] --launcher FILE [--game DIR] [--product "
          "NAME] "
          "[--serial N] [--allow-lower-serial] [--expires-in DAYS] [--no-game-executable] [--follow-links] "
          "[--whole-files] [--level N] [--channel NAME] [--rollout PERCENT] OUTDIR",
          "rollout --key KEYFILE [--platform P --channel NAME] PERCENT OUTDIR",
          "rollback --key KEYFILE --to BUILD [--platform P --channel NAME] [--expires-in DAYS] OUTDIR",
          "resign --key KEYFILE --expires-in DAYS OUTDIR",
          "verify --key HEX [--ca-bundle FILE] [--whole-files] [--platform P --channel NAME] OUTDIR|URL"})
        EXPECT_NE(tool.out.find(std::string("quenwold-publish ") + command + "\n"), std::string::npos)
            << command;
    for (const char* command : {"keygen", "pubkey", "pack", "rollout", "rollback", "resign", "verify"}) {
        for (const char* help : {"--help", "-h"}) {
            Outcome r = publish({command, help});
            EXPECT_EQ(r.status, 0) << command;
            // The space after the command makes sure that the usage line is the one for this
            // command and not for a longer name.
            EXPECT_TRUE(r.out.starts_with(std::string("Usage: quenwold-publish ") + command + " ")) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    // Asking for help does nothing else, whatever else is on the line.
    TempDir dir;
    // --help comes after a complete keygen command, so the tool has to look through the whole line
    // before it creates a key.
    EXPECT_EQ(publish({"keygen", (dir / "k.pem").string(), "--help"}).status, 0);
    EXPECT_FALSE(fs::exists(dir / "k.pem"));
}

TEST(CommandLine, UsageErrorsAreOneLineAndExitWith2) {
    TempDir dir;
    const std::string key = (dir / "k.pem").string(), out = (dir / "out").string();
    // A real key file, so that cases which pass it as key or launcher fail over the argument under
    // test and not over a missing file.
    ASSERT_EQ(publish({"keygen", key}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The messages are parts of the line, long enough to name the option at fault. "--key=" with a
    // value counts as the same option as "--key" and so is given twice, and "-1" is read as an
    // option and not as a percentage. verify wants the public key's digits, so a path to a key
    // file is refused, and so are 62 digits although each one is valid.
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
        {{"pack", "--key", key, "--version", "1", "--build", "1", "--launcher", key, "--level", "0", out},
         "--level takes a zstd level from 1 to 22"},
        {{"pack", "--key", key, "--version", "1", "--build", "1", "--launcher", key, "--level=9x", out},
         "--level takes a zstd level from 1 to 22"},
        {{"pack", "--platform", "linux-x64", out}, "unknown option --platform"},
        {{"pack", "--key", key, "--version", "1", "--build", "1", "--launcher", key, "--channel", "be/ta",
          out},
         "--channel takes a name of 1 to 64 letters"},
        {{"pack", "--key", key, "--version", "1", "--build", "1", "--launcher", key, "--rollout", "101", out},
         "--rollout takes a whole number of percent from 0 to 100"},
        {{"pack", "--key", key, "--version", "1", "--build", "1", "--launcher", key, "--rollout", "5.5", out},
         "--rollout takes a whole number of percent from 0 to 100"},
        {{"rollout", "--key", key, "50"}, "PERCENT and OUTDIR are missing"},
        {{"rollout", "--key", key, "-1", out}, "unknown option -1"},
        {{"rollout", "--key", key, "150", out}, "PERCENT takes a whole number from 0 to 100"},
        {{"rollout", "--key", key, "--channel", "beta", "50", out}, "--platform and --channel go together"},
        {{"rollout", "--key", key, "--channel", "beta", "--platform", "macos", "50", out},
         "--platform takes windows-x64 or linux-x64"},
        {{"rollout", "50", out}, "--key is missing"},
        {{"rollback", "--key", key, out}, "--to is missing"},
        {{"rollback", "--key", key, "--to", "100", "--expires-in", "0", out}, "--expires-in takes"},
        {{"pack", "--key"}, "--key needs a value"},
        {{"verify", out}, "quenwold-publish verify: --key is missing"},
        {{"verify", "--key", "abc", out}, "--key takes the 64 hexadecimal digits"},
        {{"verify", "--key", key, out}, "--key takes the 64 hexadecimal digits"},
        {{"verify", "--key", std::string(62, 'a'), out}, "--key takes the 64 hexadecimal digits"},
        {{"verify", "--key", std::string(64, 'a')}, "OUTDIR or URL is missing"},
    };
    for (const Case& c : cases) {
        Outcome r = publish(c.args);
        // These cases carry no name, so failures are labelled with the command, or "(nothing)" for
        // the empty command line.
        std::string shown = c.args.empty() ? "(nothing)" : c.args[0] + " ...";
        EXPECT_EQ(r.status, 2) << shown << ": " << r.err;
        // Usage errors go to stderr only, so a script that reads stdout gets nothing it could take
        // for a result.
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Each message closes by pointing to the --help of the tool or of the command.
        EXPECT_TRUE(r.err.ends_with(" --help)\n")) << r.err;
    }
    // Checked once after all cases: none of the refused command lines has created the output
    // folder.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace quenwold::publish::testing
