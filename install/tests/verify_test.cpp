/*
 * Tests the check that a release manifest passes before it is used: its signature first, then its
 * JSON, its paths and its build name. Signature vectors from JSON files become Vector records, and
 * accepts() asks only whether verify_manifest called the signature bad. For the later checks
 * Signer signs texts made here, so that a refusal comes from the content and not from the
 * signature. The last tests call decode_hex and is_safe_path directly.
 */
#include "quenwold/install/verify.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/json.hpp"

namespace quenwold {
namespace {

// The casts matter where char is signed: a byte such as 0xa9 would be negative and index before
// the table. As unsigned it gives digits[10] and digits[9], "a9".
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

// Goes through decode_hex, which is itself under test below. Text that is not hex records a
// failure and gives an empty string, so the caller carries on; an empty text is valid and stands
// for an empty message.
std::string unhex(std::string_view text) {
    auto bytes = decode_hex(text);
    EXPECT_TRUE(bytes) << text;
    return bytes ? *bytes : std::string();
}

// A signing key made from a fixed seed, as the release tool would hold it.
class Signer {
public:
    // The seed must be 64 hex digits, the 32 bytes of an Ed25519 private key; for another length
    // OpenSSL returns null. A constructor cannot use ASSERT_TRUE, which returns from the function,
    // so a failure is only recorded here.
    explicit Signer(std::string_view seed_hex) {
        std::string seed = unhex(seed_hex);
        key_.reset(EVP_PKEY_new_raw_private_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
        EXPECT_TRUE(key_);
    }
    std::string public_hex() const {
        unsigned char pub[32];
        // Read by OpenSSL as the room in pub and set to the length written.
        std::size_t n = sizeof pub;
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), pub, &n), 1);
        return hex(std::string_view(reinterpret_cast<char*>(pub), n));
    }
    std::string sign_hex(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        // The digest stays null because Ed25519 does its own hashing. For the same reason the
        // message is signed in one call below, not fed in by pieces.
        EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
        EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()),
                  1);
        // Ed25519 signatures are deterministic: the same key and message give the same 128 digits
        // each time, so tests can compare them with published texts.
        return hex(std::string_view(reinterpret_cast<char*>(sig), n));
    }

private:
    // The deleter is a function pointer, so it has to be given even while the key is null.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// False for an accepted manifest and for an Invalid one alike: both mean that the signature held.
bool is_bad_signature(const Expected<Manifest, VerifyError>& r) {
    return !r && std::holds_alternative<VerifyError::BadSignature>(r.error().kind);
}

// The texts in angle brackets stand for the other two outcomes, so a comparison with an expected
// message fails and shows what happened instead.
std::string invalid_message(const Expected<Manifest, VerifyError>& r) {
    if (r) return "<accepted>";
    if (auto* i = std::get_if<VerifyError::Invalid>(&r.error().kind)) return i->message;
    return "<bad signature>";
}

// --- Signature vectors -------------------------------------------------------

struct Vector {
    // Key, message and signature are hex text; id only names the vector in a failure.
    std::string id, key, message, signature;
    bool accept = false;
};

// Verification alone decides between BadSignature and everything else: the
// vectors' messages are no manifests, so a good signature ends as Invalid.
bool accepts(const Vector& v) {
    // Only the message is decoded here. Signature and key go in as text, so a vector with a
    // signature of the wrong length also tests how verify_manifest decodes it.
    return !is_bad_signature(verify_manifest(unhex(v.message), v.signature, v.key));
}

// An unreadable file records a failure under its name and gives an empty text.
std::string test_data(const std::string& name) {
    auto text = platform::read_file(std::string(QUENWOLD_TEST_DATA) + "/ed25519/" + name);
    EXPECT_TRUE(text) << name;
    return text ? *text : std::string();
}

// Moves a value just read into its field, or passes the reader's error on and leaves the field as
// it was. With it a record's callback can handle each member in one line.
template <class T>
json::Result<void> into(json::Result<T> value, T& field) {
    if (!value) return unexpected(std::move(value).error());
    field = std::move(*value);
    return {};
}

// The vector files are read with our own reader: every member we do not name
// (notes, flags, comments, measurements) is skipped on the way.
std::vector<Vector> wycheproof_vectors() {
    std::string text = test_data("wycheproof/ed25519_test.json");
    json::Reader r(text);
    std::vector<Vector> out;
    // The callbacks below get a member's index in these lists, so the order here and the numbers
    // they compare with must change together: in test, 0 is tcId and 3 is result.
    constexpr json::Field top[] = {{"testGroups"}};
    constexpr json::Field group[] = {{"publicKey"}, {"tests"}};
    constexpr json::Field public_key[] = {{"pk"}};
    constexpr json::Field test[] = {{"tcId"}, {"msg"}, {"sig"}, {"result"}};
    auto read = r.read_record({"struct Top", top}, [&](std::size_t) {
        return r.read_sequence([&]() {
            // Shared by the tests of one group. Each vector copies it as it is read, so a group's
            // publicKey has to be read before its tests.
            std::string key;
            return r.read_record({"struct Group", group}, [&](std::size_t field) -> json::Result<void> {
                if (field == 0)
                    return r.read_record({"struct Key", public_key},
                                         [&](std::size_t) { return into(r.read_string(), key); });
                return r.read_sequence([&]() {
                    Vector v;
                    v.key = key;
                    std::string result;
                    std::uint64_t id = 0;
                    auto t = r.read_record({"struct Test", test}, [&](std::size_t f) -> json::Result<void> {
                        switch (f) {
                            case 0:
                                return into(r.read_u64(), id);
                            case 1:
                                return into(r.read_string(), v.message);
                            case 2:
                                return into(r.read_string(), v.signature);
                            default:
                                return into(r.read_string(), result);
                        }
                    });
                    // Set only after the whole record is read, so the order of a test's members
                    // does not matter.
                    v.id = "wycheproof " + std::to_string(id);
                    // Any result other than "valid" counts as one that must be refused.
                    v.accept = result == "valid";
                    out.push_back(v);
                    // The vector is kept even if its record failed; returning t is what reports
                    // the error.
                    return t;
                });
            });
        });
    });
    // Only after a good read, so that an earlier error is not overwritten by what finish()
    // returns.
    if (read) read = r.finish();
    EXPECT_TRUE(read) << (read ? "" : read.error().text());
    return out;
}

// These cases carry no verdict of their own, so it is taken from their position; reordering the
// file would give them the wrong ones.
std::vector<Vector> edge_case_vectors() {
    std::string text = test_data("edge-cases/cases.json");
    json::Reader r(text);
    std::vector<Vector> out;
    constexpr json::Field fields[] = {{"message"}, {"pub_key"}, {"signature"}};
    auto read = r.read_sequence([&]() {
        Vector v;
        auto c = r.read_record({"struct Case", fields}, [&](std::size_t f) -> json::Result<void> {
            return into(r.read_string(), f == 0 ? v.message : f == 1 ? v.key : v.signature);
        });
        // The rule's verdicts: cases 0-3 hold the cofactorless equation with
        // canonical encodings; 4-11 are cofactored-only, S >= L or non-canonical.
        v.id = "speccheck " + std::to_string(out.size());
        // Taken before push_back, so out.size() is this case's own index: the fourth case sees 3
        // and must be accepted, the fifth sees 4 and must be refused.
        v.accept = out.size() <= 3;
        out.push_back(v);
        return c;
    });
    EXPECT_TRUE(read) << (read ? "" : read.error().text());
    return out;
}

// Here the file gives the verdict: a rule of "accept" wants the signature accepted, and any other
// text wants it refused.
std::vector<Vector> crafted_vectors() {
    std::string text = test_data("crafted/crafted_cases.json");
    json::Reader r(text);
    std::vector<Vector> out;
    constexpr json::Field fields[] = {{"id"}, {"pk"}, {"msg"}, {"sig"}, {"rule"}};
    auto read = r.read_sequence([&]() {
        Vector v;
        std::string rule;
        auto c = r.read_record({"struct Case", fields}, [&](std::size_t f) -> json::Result<void> {
            // In the same order as the list of fields above, since both are indexed by f. The rule
            // is no part of a Vector and goes to a local.
            std::string* fields_of[] = {&v.id, &v.key, &v.message, &v.signature, &rule};
            return into(r.read_string(), *fields_of[f]);
        });
        v.accept = rule == "accept";
        out.push_back(v);
        return c;
    });
    EXPECT_TRUE(read) << (read ? "" : read.error().text());
    return out;
}

TEST(Ed25519, EveryWycheproofVectorFollowsTheRule) {
    auto vectors = wycheproof_vectors();
    // The count keeps the loop from passing on nothing: a reader that skipped groups or tests
    // would leave fewer vectors to check.
    ASSERT_EQ(vectors.size(), 151u);
    for (const auto& v : vectors) EXPECT_EQ(accepts(v), v.accept) << v.id;
}

TEST(Ed25519, EverySpeccheckCaseFollowsTheRule) {
    auto vectors = edge_case_vectors();
    // The verdicts depend on position, so a file with cases added or removed has to stop the test
    // here.
    ASSERT_EQ(vectors.size(), 12u);
    for (const auto& v : vectors) EXPECT_EQ(accepts(v), v.accept) << v.id;
}

TEST(Ed25519, EveryCraftedCaseFollowsTheRule) {
    auto vectors = crafted_vectors();
    ASSERT_EQ(vectors.size(), 18u);
    for (const auto& v : vectors) EXPECT_EQ(accepts(v), v.accept) << v.id;
}

// RFC 8032 section 7.1, tests 1 to 3: the public key and the signature follow
// from the secret key, and the signature verifies.
TEST(Ed25519, Rfc8032Tests1To3) {
    struct Case {
        const char *secret, *key, *message, *signature;
    };
    constexpr Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f0595bbe24"
         "655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb4302a"
         "eeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7"
         "c15e9716ed2"
         "8dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        Signer signer(c.secret);
        EXPECT_EQ(signer.public_hex(), c.key);
        EXPECT_EQ(signer.sign_hex(unhex(c.message)), c.signature);
        // The first c.key serves as the vector's id, the second is its key. accepts() does not
        // look at the last member.
        EXPECT_TRUE(accepts({c.key, c.key, c.message, c.signature, true})) << c.key;
        std::string flipped = c.signature;
        // Puts another hex digit in place of the first, so the text still decodes to 64 bytes and
        // the refusal comes from the verification: "e556..." becomes "0556...".
        flipped[0] = flipped[0] == '0' ? '1' : '0';
        EXPECT_FALSE(accepts({c.key, c.key, c.message, flipped, false})) << c.key;
    }
}

// --- verify_manifest ---------------------------------------------------------

constexpr std::string_view seed = "0b5e2f8c3a6d1e4f7a9b0c2d4e6f8a1b3c5d7e9f0a2b4c6d8e0f1a3b5c7d9e0f";

// Builds a one-line manifest around the given build and paths, which are quoted as JSON so that a
// backslash in them survives. Every file has the same hash and size, so a path named twice here
// counts as the same content and is not refused for that.
std::string manifest_text(std::string_view build, std::string_view launcher_path,
                          const std::vector<std::string>& game_paths) {
    std::string game;
    for (const auto& p : game_paths) {
        // A separator goes before each entry but the first; with no paths the list is "[]".
        if (!game.empty()) game += ", ";
        game += R"({"path": )" + json::quoted(p) + R"(, "sha256": "00", "size": 1})";
    }
    return R"({"version": "1.2", "build": )" + json::quoted(build) +
           R"(, "notes": "n", "launcher": {"path": )" + json::quoted(launcher_path) +
           R"(, "sha256": "00", "size": 1}, "game": [)" + game + "]}";
}

class VerifyManifest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: key and sig need signer, and sig
    // needs body as well. Moving sig above body would sign a string not yet built.
    Signer signer{seed};
    std::string key = signer.public_hex();
    std::string body = manifest_text("1042", "launcher.exe", {"data/a.pak", "quenwold.exe"});
    std::string sig = signer.sign_hex(body);

    // Signs exactly the text it verifies, so what comes back depends on the content alone.
    Expected<Manifest, VerifyError> verify_signed(const std::string& document) {
        return verify_manifest(document, signer.sign_hex(document), key);
    }
};

TEST_F(VerifyManifest, AcceptsASignedManifest) {
    auto r = verify_manifest(body, sig, key);
    ASSERT_TRUE(r) << invalid_message(r);
    EXPECT_EQ(r->build, "1042");
    ASSERT_EQ(r->game.size(), 2u);
    EXPECT_EQ(r->game[1].path, "quenwold.exe");
}

TEST_F(VerifyManifest, SignatureTextForms) {
    std::string upper = sig;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string raw = unhex(sig);
    struct Case {
        std::string name, text;
        bool verifies;
    };
    // White space is dropped at the ends only, and what is left must be 128 hex digits, 64 bytes.
    // sig.substr(1) leaves an odd 127 digits and sig.substr(2) 63 whole bytes. The minus sign
    // replaces a digit, so there the length is right and only the character is wrong.
    const Case cases[] = {
        {"plain", sig, true},
        {"line feed", sig + "\n", true},
        {"CR LF", sig + "\r\n", true},
        {"upper case", upper, true},
        {"blanks and tabs around", " \t" + sig + "\t \n", true},
        {"no-break spaces around", "\xC2\xA0" + sig + "\xE3\x80\x80\xE2\x80\xA8", true},
        {"raw bytes", raw, false},
        {"Base64",
         "0123456789abcdefghijABCDEFGHIJ+/0123456789abcdefghijABCDEFGHIJ+/0123456789abcdefghijA==", false},
        {"empty", "", false},
        {"white space only", " \n", false},
        {"byte-order mark in front", "\xEF\xBB\xBF" + sig, false},
        {"blank inside", sig.substr(0, 64) + " " + sig.substr(64), false},
        {"one digit short", sig.substr(1), false},
        {"one byte short", sig.substr(2), false},
        {"one byte more", sig + "00", false},
        {"minus sign", "-" + sig.substr(1), false},
        {"replacement character", sig + "\xEF\xBF\xBD", false},
    };
    for (const auto& c : cases) {
        auto r = verify_manifest(body, c.text, key);
        // The body is the same good one each time, so the signature's text alone decides.
        EXPECT_EQ(!is_bad_signature(r), c.verifies) << c.name;
    }
}

TEST_F(VerifyManifest, AnyChangeToTheSignedBytesIsABadSignature) {
    std::string changed = body;
    // Turns the build into "2042", so the document is still a well-formed manifest and only its
    // signature can give it away.
    changed[changed.find("1042")] = '2';
    std::string crlf = manifest_text("1042", "launcher.exe", {"a"});
    std::string crlf_sig = signer.sign_hex(crlf);
    std::string converted = crlf;
    // Replaces the blank after the first comma with a line break, as a tool that reformats text
    // might. The JSON means the same, but the signature covers bytes, not meaning.
    converted.replace(converted.find(", "), 2, ",\r\n");
    for (const auto& [document, signature] :
         {std::pair{changed, sig}, std::pair{body + "\n", sig}, std::pair{std::string(" ") + body, sig},
          std::pair{converted, crlf_sig}})
        EXPECT_TRUE(is_bad_signature(verify_manifest(document, signature, key))) << document;
    // Differs from the signer's seed in its first byte only, 1f for 0b, and still gives a quite
    // different, well-formed key.
    std::string other_key = Signer("1f" + std::string(seed.substr(2))).public_hex();
    EXPECT_TRUE(is_bad_signature(verify_manifest(body, sig, other_key)));
}

TEST_F(VerifyManifest, UnusableKeysAreABadSignature) {
    // A key is the point's y, lowest byte first, with the sign of x in the top bit. This one is
    // 2^255 - 19, the field's prime itself, while a y must be below it.
    std::string y_is_p = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
    std::string off_curve = "0200000000000000000000000000000000000000000000000000000000000000";
    // Here y is 1, which makes x zero; the 80 at the end sets the sign bit, and zero has no
    // negative form.
    std::string identity_with_sign = "0100000000000000000000000000000000000000000000000000000000000080";
    // Besides the three points: an empty key, one of 31 bytes, one of 33, an odd number of digits
    // and two letters that are not hex. Each must end as a bad signature, the same error as for a
    // wrong signature.
    const std::string keys[] = {
        "",     key.substr(2), key + "00",         key.substr(1), "zz" + key.substr(2),
        y_is_p, off_curve,     identity_with_sign,
    };
    for (const auto& k : keys) EXPECT_TRUE(is_bad_signature(verify_manifest(body, sig, k))) << k;
    EXPECT_TRUE(verify_manifest(body, sig, " " + key + "\n")) << "white space around the key is fine";
}

TEST_F(VerifyManifest, AnUnreadableSignedManifestIsInvalid) {
    // The text is 15 characters long, so the column is that of its last character, where the
    // reader ran out.
    EXPECT_EQ(invalid_message(verify_signed(R"({"version": "1")")),
              "EOF while parsing an object at line 1 column 15");
    std::string no_version = body;
    // Member names are matched with their case. "Version" is skipped like any unknown member, and
    // the lack of "version" shows only at the closing brace, the last character, hence the column
    // equal to the length.
    no_version.replace(no_version.find(R"("version")"), 9, R"("Version")");
    EXPECT_EQ(invalid_message(verify_signed(no_version)),
              "missing field `version` at line 1 column " + std::to_string(no_version.size()));
    // The same text unsigned is never read.
    EXPECT_TRUE(is_bad_signature(verify_manifest(no_version, sig, key)));
}

TEST_F(VerifyManifest, PathsOutsideTheInstallAreInvalid) {
    const char* bad[] = {"../evil.dll", "C:/evil.dll", "/evil.dll", "\\evil.dll", "a//b", "a/./b", "a/", ""};
    for (const char* path : bad) {
        // The bad path comes second, after a good one, so a check of the first entry alone would
        // not pass.
        auto r = verify_signed(manifest_text("1042", "launcher.exe", {"ok.pak", path}));
        EXPECT_EQ(invalid_message(r), std::string("a file outside the install: ") + path);
    }
    const char* good[] = {"data/level.1/a..b.pak", "...", "a\\b"};
    // The path names the launcher and a game file at once. That is accepted because both entries
    // have the same hash and size.
    for (const char* path : good) EXPECT_TRUE(verify_signed(manifest_text("1042", path, {path}))) << path;
}

// Three paths are bad here and only one is reported: the game list is checked in its order, and
// the launcher after it.
TEST_F(VerifyManifest, TheFirstBadGamePathIsNamedBeforeTheLaunchers) {
    auto both = verify_signed(manifest_text("1042", "../launcher.exe", {"a", "b", "../third", "../fourth"}));
    EXPECT_EQ(invalid_message(both), "a file outside the install: ../third");
    // No slash follows the drive letter, so the colon alone has to be enough for the refusal.
    auto launcher_only = verify_signed(manifest_text("1042", "C:launcher.exe", {"a", "b"}));
    EXPECT_EQ(invalid_message(launcher_only), "a file outside the install: C:launcher.exe");
}

TEST_F(VerifyManifest, TheBuildMustBeOnePlainName) {
    // The build becomes one folder name under "game", so a separator is refused even in "1042/x",
    // which would pass as a file's path.
    for (const char* build : {"..", "1042/x", "1042\\x", "", ".", "C:1"})
        EXPECT_EQ(invalid_message(verify_signed(manifest_text(build, "l.exe", {}))),
                  std::string("a file outside the install: ") + build);
    EXPECT_TRUE(verify_signed(manifest_text("1042-hotfix.2", "l.exe", {})));
}

TEST_F(VerifyManifest, OneFileNamedTwiceWithOtherContentIsInvalid) {
    // Like manifest_text, but each game file brings its own hash, and the launcher is fixed as
    // launcher.exe with hash "00".
    auto with_hashes = [](const std::vector<std::pair<std::string, std::string>>& game) {
        std::string list;
        for (const auto& [path, sha] : game) {
            if (!list.empty()) list += ", ";
            list += R"({"path": )" + json::quoted(path) + R"(, "sha256": ")" + sha + R"(", "size": 1})";
        }
        return R"({"version": "1.2", "build": "1042", "notes": "n", "launcher": {"path": "launcher.exe", )"
               R"("sha256": "00", "size": 1}, "game": [)" +
               list + "]}";
    };
    EXPECT_EQ(invalid_message(verify_signed(with_hashes({{"data/d.pak", "01"}, {"data/d.pak", "02"}}))),
              "the release names one file twice: data/d.pak");
    // Names are compared as Windows would take them: without case, with a backslash as a slash and
    // without the dot at the end, so DATA\D.pak. is data/d.pak. The message keeps the spelling of
    // the later entry.
    EXPECT_EQ(invalid_message(verify_signed(with_hashes({{"data/d.pak", "01"}, {"DATA\\D.pak.", "02"}}))),
              "the release names one file twice: DATA\\D.pak.");
    // The launcher counts too: its hash is "00" against "01" here, and the message names the
    // game's entry.
    EXPECT_EQ(invalid_message(verify_signed(with_hashes({{"Launcher.exe", "01"}}))),
              "the release names one file twice: Launcher.exe");
    // Two spellings of one file are accepted as long as the content is the same, here "01" for
    // both.
    EXPECT_TRUE(verify_signed(with_hashes({{"data/d.pak", "01"}, {"Data/D.pak", "01"}})));
}

// --- decode_hex and is_safe_path ----------------------------------------------

TEST(DecodeHex, Forms) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // An empty text gives empty bytes, which is not a failure. Some literals are split because a
    // \x escape takes in every hex digit after it: "\x80" and "01" in one literal would be read as
    // a single escape. The length 3 is given because those bytes begin with a NUL, where the
    // string would otherwise end.
    const Case cases[] = {
        {"", std::string()},
        {"00ff7F", std::string("\x00\xff\x7f", 3)},
        {"aBcD", std::string("\xab\xcd")},
        {" \t\n\v\f\rab\r\n", std::string("\xab")},
        // Every Unicode white space character, at both ends.
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81"
         "\x9F\xE3\x80"
         "\x80"
         "01"
         "\xE3\x80\x80\xE2\x81\x9F\xE2\x80\xAF\xE2\x80\xA9\xE2\x80\xA8\xE2\x80\x8A\xE2\x80\x80\xE1\x9A\x80"
         "\xC2\xA0\xC2"
         "\x85",
         std::string("\x01")},
        {"abc", std::nullopt},
        {"a b", std::nullopt},
        {"ab cd", std::nullopt},
        {"gg", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"0x", std::nullopt},
        // Not white space: zero-width space, the byte-order mark, a lone 0x85 byte.
        {"\xE2\x80\x8B"
         "ab",
         std::nullopt},
        {"\xEF\xBB\xBF"
         "ab",
         std::nullopt},
        {"ab\x85", std::nullopt},
        {"\xC3\xA9\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = decode_hex(c.text);
        // Ends the test at the first mismatch, since the comparison below reads c.bytes whenever r
        // holds a value. The text is shown in hex because it may hold control characters or broken
        // UTF-8.
        ASSERT_EQ(r.has_value(), c.bytes.has_value()) << hex(c.text);
        if (r) {
            EXPECT_EQ(*r, *c.bytes) << hex(c.text);
        }
    }
}

TEST(IsSafePath, TheRule) {
    struct Case {
        const char* path;
        bool safe;
    };
    // The cases treat both slashes as separators and refuse a part that is empty, "." or "..", and
    // a colon anywhere. So "a/" fails by its empty last part, while "..." and "..a" are ordinary
    // names.
    constexpr Case cases[] = {
        {"quenwold.exe", true},
        {"data/level.1/a..b.pak", true},
        {"...", true},
        {"..a", true},
        {".cfg", true},
        {"a..b", true},
        {"a\\b", true},
        {"a/b/c", true},
        {"", false},
        {"/evil.dll", false},
        {"\\evil.dll", false},
        {"C:/evil.dll", false},
        {"a:b", false},
        {"../evil.dll", false},
        {"a/../b", false},
        {"..", false},
        {".", false},
        {"a/./b", false},
        {"a//b", false},
        {"a\\\\b", false},
        {"a/", false},
        {"a\\", false},
        {"a/..", false},
        {"a\\..\\b", false},
        {"./a", false},
    };
    for (auto [path, safe] : cases) EXPECT_EQ(is_safe_path(path), safe) << path;
}

}  // namespace
}  // namespace quenwold
