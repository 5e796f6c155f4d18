/*
 * Saves a manifest together with its signature in a temporary folder and loads it back, expecting
 * a result only while the stored files agree with each other, with the public key and with the
 * release record. Signer makes genuine Ed25519 signatures from fixed seeds, manifest_text supplies
 * the bytes to sign, and signed_pair joins the two into what save_kept_manifest takes. One test
 * follows a pair from an empty folder through saving, loading and saving again. The other saves a
 * good pair, damages one thing and expects nothing back.
 */
#include "quenwold/install/kept_manifest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/release_record.hpp"
#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::TempDir;

// Writes two lower case digits for each byte, high half first, so 0xAF becomes "af".
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// An Ed25519 key from a fixed seed byte.
struct Signer {
    // The same byte gives the same key on every run, and different bytes, 7 and 8 in this test,
    // stand for different publishers.
    explicit Signer(unsigned char seed_byte) {
        unsigned char seed[32];
        std::fill(std::begin(seed), std::end(seed), seed_byte);
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    }
    std::string public_hex() const {
        unsigned char pub[32];
        // Holds the buffer size on the way in and the number of bytes written on the way out, so
        // it has to be set before the call.
        std::size_t n = sizeof pub;
        EVP_PKEY_get_raw_public_key(key.get(), pub, &n);
        return hex(pub, n);
    }
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        // The digest argument stays null because Ed25519 does its own hashing; OpenSSL then signs
        // the whole message in the single call that follows. The 64 byte result becomes 128
        // digits.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        return hex(sig, n);
    }
    // Owns the key. The deleter is a function pointer, so it must be given here even though the
    // key itself starts out empty and is set in the constructor.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

// The digests are 64 repeated letters: well formed, though no real file stands behind them.
// Changing only the serial is enough to get other bytes and so another SHA-256.
std::string manifest_text(std::string_view build, int serial) {
    return R"({"version": "1.0", "build": ")" + std::string(build) + R"(", "serial": )" +
           std::to_string(serial) + R"(, "notes": "", "launcher": {"path": "launcher", "sha256": ")" +
           std::string(64, 'a') + R"(", "size": 1}, "game": [{"path": "data/a.pak", "sha256": ")" +
           std::string(64, 'b') + R"(", "size": 2}]})";
}

KeptPair signed_pair(const Signer& signer, std::string manifest) {
    KeptPair pair{std::move(manifest), "", {"\"abc\"", "Mon, 21 Dec 2026 10:00:00 GMT"}, {"W/\"sig\"", ""}};
    // Signs the bytes inside the pair, because the parameter has already been moved from and may
    // be empty by now.
    pair.signature = signer.sign(pair.manifest_bytes);
    return pair;
}

TEST(KeptManifest, ReadsBackWhatWasKeptAndWritesNothingTwice) {
    TempDir root;
    const Signer studio(7);
    // A folder with nothing kept gives an empty result, the same answer as for a pair that fails a
    // check.
    EXPECT_EQ(load_kept_manifest(root.path(), studio.public_hex()), std::nullopt);
    const KeptPair pair = signed_pair(studio, manifest_text("100", 3));
    ASSERT_TRUE(save_kept_manifest(root.path(), pair));
    auto kept = load_kept_manifest(root.path(), studio.public_hex());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->pair, pair);
    EXPECT_EQ(kept->manifest.build, "100");
    ASSERT_EQ(kept->manifest.game.size(), 1u);
    EXPECT_FALSE(platform::exists(root / "manifest.part"));
    EXPECT_FALSE(platform::exists(root / "manifest.sig.part"));

    // A folder that cannot be written still keeps an unchanged pair.
    std::filesystem::permissions(root.path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // With write permission gone, success means the save saw that the pair was already there and
    // left the files alone.
    EXPECT_TRUE(save_kept_manifest(root.path(), pair));
    // Gives write permission back so that the entries in the folder can be removed again.
    std::filesystem::permissions(root.path(), std::filesystem::perms::owner_all);
}

// Each way a kept pair can stop being trusted; every one is as good as none.
TEST(KeptManifest, IgnoredWhenAnyCheckFails) {
    const Signer studio(7), other(8);
    struct Case {
        const char* what;
        std::function<void(const platform::Path& root)> spoil;
    };
    const std::string manifest = manifest_text("100", 3);
    // The lambdas refer to manifest and other in this function, so the table must not outlive
    // them. The pair signed by the other key agrees with itself, which leaves the signature check
    // against the studio's key as the one to refuse it. In the last row the pair is untouched and
    // only the release record differs.
    const Case cases[] = {
        {"the manifest is missing",
         [](const platform::Path& r) { (void)platform::remove_file(r / "manifest.json"); }},
        {"the record is missing",
         [](const platform::Path& r) { (void)platform::remove_file(r / "manifest.sig.json"); }},
        {"the record is damaged",
         [](const platform::Path& r) {
             (void)platform::write_file(r / "manifest.sig.json", "{\"manifest_sha256\": 1");
         }},
        // Neither is flushed: a crash may leave either empty.
        {"a crash emptied the manifest",
         [](const platform::Path& r) { (void)platform::write_file(r / "manifest.json", ""); }},
        {"a crash emptied the record",
         [](const platform::Path& r) { (void)platform::write_file(r / "manifest.sig.json", ""); }},
        {"the manifest is another than the record names",
         [&](const platform::Path& r) {
             (void)platform::write_file(r / "manifest.json", manifest_text("100", 4));
         }},
        {"another key signed it",
         [&](const platform::Path& r) { (void)save_kept_manifest(r, signed_pair(other, manifest)); }},
        {"serial.json names another manifest",
         [&](const platform::Path& r) {
             (void)save_release_record(r, ReleaseRecord{3, sha256_hex(manifest_text("100", 4)), "1.0", ""});
         }},
    };
    for (const Case& c : cases) {
        TempDir root;
        ASSERT_TRUE(save_kept_manifest(root.path(), signed_pair(studio, manifest)));
        ASSERT_TRUE(save_release_record(root.path(), ReleaseRecord{3, sha256_hex(manifest), "1.0", ""}));
        // Proves that the pair loads before it is spoiled, so the empty result afterwards can only
        // come from the damage. A new folder for each case keeps one kind of damage from hiding
        // another.
        ASSERT_TRUE(load_kept_manifest(root.path(), studio.public_hex())) << c.what;
        c.spoil(root.path());
        EXPECT_EQ(load_kept_manifest(root.path(), studio.public_hex()), std::nullopt) << c.what;
    }
}

}  // namespace
}  // namespace quenwold
