#include <gtest/gtest.h>

#include <regex>

#include "support.hpp"

namespace quenwold::publish::testing {
namespace {

const std::regex public_key_line("[0-9a-f]{64}\n");

// The raw public key as openssl itself reads it from a key file: the last 32
// bytes of the DER SubjectPublicKeyInfo.
std::string openssl_public_key_hex(const TempDir& dir, const fs::path& key) {
    fs::path der = dir / "public.der";
    Outcome r = openssl({"pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", der.string()});
    if (r.status != 0) return "openssl failed: " + r.err;
    std::string bytes = read_all(der);
    if (bytes.size() < 32) return "short DER";
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes.substr(bytes.size() - 32)) {
        hex += digits[c >> 4];
        hex += digits[c & 0xf];
    }
    return hex;
}

TEST(Keygen, WritesAnOwnerOnlyPkcs8KeyAndPrintsItsPublicKey) {
    TempDir dir;
    fs::path key = dir / "release.pem";
    Outcome made = publish({"keygen", key.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(std::regex_match(made.out, public_key_line)) << made.out;
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(read_all(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));

    Outcome shown = publish({"pubkey", key.string()});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, made.out);
    if (have_openssl()) {
        EXPECT_EQ(openssl_public_key_hex(dir, key) + "\n", made.out);
    }

    // A second key is a different key.
    Outcome other = publish({"keygen", (dir / "other.pem").string()});
    EXPECT_NE(other.out, made.out);
}

TEST(Keygen, NeverReplacesWhatIsAlreadyThere) {
    TempDir dir;
    fs::path existing = dir / "release.pem";
    write_all(existing, "the only copy of the real key");
    Outcome r = publish({"keygen", existing.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(existing.string() + ": already exists"), std::string::npos) << r.err;
    EXPECT_EQ(read_all(existing), "the only copy of the real key");

    // Nor does it write through a link to somewhere else.
    fs::path link = dir / "link.pem", elsewhere = dir / "elsewhere.pem";
    fs::create_symlink(elsewhere, link);
    EXPECT_EQ(publish({"keygen", link.string()}).status, 1);
    EXPECT_FALSE(fs::exists(elsewhere));

    Outcome no_folder = publish({"keygen", (dir / "missing" / "k.pem").string()});
    EXPECT_EQ(no_folder.status, 1);
    EXPECT_NE(no_folder.err.find("(os error 2)"), std::string::npos) << no_folder.err;
}

TEST(Pubkey, ReadsAKeyMadeByOpenssl) {
    if (!have_openssl()) GTEST_SKIP() << "no openssl program";
    TempDir dir;
    fs::path key = dir / "openssl.pem";
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", key.string()}).status, 0);
    Outcome r = publish({"pubkey", key.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, openssl_public_key_hex(dir, key) + "\n");
}

TEST(Pubkey, RefusesWhatIsNotAnUnencryptedEd25519PrivateKey) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> make;  // openssl arguments writing the file, or empty
        const char* content;            // used when make is empty
        const char* why;
    };
    const Case cases[] = {
        {"missing.pem", {}, nullptr, "No such file or directory (os error 2)"},
        {"garbage.pem", {}, "not a key at all\n", "not a private key in PEM form"},
        {"empty.pem", {}, "", "not a private key in PEM form"},
        {"p256.pem",
         {"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"},
         nullptr,
         "not an Ed25519 key"},
        {"encrypted.pem",
         {"genpkey", "-algorithm", "ed25519", "-aes-128-cbc", "-pass", "pass:secret"},
         nullptr,
         "the key is encrypted"},
        {"public.pem", {"genpkey", "-algorithm", "ed25519"}, nullptr, "not a private key in PEM form"},
    };
    for (const Case& c : cases) {
        fs::path file = dir / c.name;
        if (!c.make.empty()) {
            if (!have_openssl()) continue;
            std::vector<std::string> args = c.make;
            args.insert(args.end(), {"-out", file.string()});
            ASSERT_EQ(openssl(args).status, 0) << c.name;
            if (std::string_view(c.name) == "public.pem") {
                fs::path priv = dir / "for-public.pem";
                fs::rename(file, priv);
                ASSERT_EQ(openssl({"pkey", "-in", priv.string(), "-pubout", "-out", file.string()}).status,
                          0);
            }
        } else if (c.content) {
            write_all(file, c.content);
        }
        for (const char* command : {"pubkey", "pack"}) {
            std::vector<std::string> args{command};
            if (std::string_view(command) == "pack")
                args.insert(args.end(),
                            {"--version", "1", "--build", "1", "--launcher", file.string(), "--key"});
            args.push_back(file.string());
            if (std::string_view(command) == "pack") args.push_back((dir / "out").string());
            Outcome r = publish(args);
            EXPECT_EQ(r.status, 1) << c.name << " " << command;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_NE(r.err.find(file.string() + ": " + c.why), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_FALSE(fs::exists(dir / "out")) << c.name;
    }
}

}  // namespace
}  // namespace quenwold::publish::testing
