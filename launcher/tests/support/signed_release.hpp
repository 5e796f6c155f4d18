/*
 * Renders a Manifest as JSON text, signs those exact bytes and writes both files into a server
 * folder. manifest_json builds the document from json_string and json_entry, and publish_manifest
 * signs the same string it writes, so the pair matches until a test overwrites one of the two or
 * signs with another key. Keys are generated in memory for each SigningKey, so the verifying side
 * has to be given public_hex() of the same object.
 */
#pragma once
// Releases as the publisher makes them: manifest.json, its Ed25519 signature
// and the files under their hashes, in a folder laid out like the update server.

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quenwold/install/manifest.hpp"
#include "quenwold/install/utc_time.hpp"
#include "quenwold/platform.hpp"

namespace quenwold::testing {

// Two lowercase digits a byte, high half first: 0xA7 gives "a7". The loop takes each byte as
// unsigned, since a negative char would index outside digits.
inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// A fresh Ed25519 key pair.
class SigningKey {
public:
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        if (!key_) throw std::runtime_error("no Ed25519 key");
    }

    // The public key as MANIFEST_KEY holds it: 64 lowercase hexadecimal digits.
    std::string public_hex() const {
        unsigned char raw[32];
        // Goes in as the buffer's size and comes back as the number of bytes written.
        std::size_t length = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1)
            throw std::runtime_error("no public key");
        return hex({reinterpret_cast<const char*>(raw), length});
    }

    // The raw 64-byte signature over the message.
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        // Ed25519 does its own hashing, so the digest argument must be null and the whole message
        // goes through one EVP_DigestSign call instead of updates.
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), signature, &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            throw std::runtime_error("signing failed");
        return {reinterpret_cast<const char*>(signature), length};
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Escapes the quote, the backslash and the line feed. Other control characters pass through as
// they are and would make invalid JSON, so test values must not hold them.
inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

inline std::string json_entry(const FileEntry& e) {
    return "{\"path\": " + json_string(e.path) + ", \"sha256\": " + json_string(e.sha256) +
           ", \"size\": " + std::to_string(e.size) + "}";
}

inline std::string manifest_json(const Manifest& m) {
    std::string game;
    // The separator goes before each entry, chosen by whether game is still empty, so no comma
    // trails the last one and an empty list gives "[]".
    for (const FileEntry& e : m.game) game += (game.empty() ? "\n    " : ",\n    ") + json_entry(e);
    // An unset optional leaves its key out altogether, which is how tests make a manifest without
    // a serial, expiry, product or platform.
    std::string serial = m.serial ? ",\n  \"serial\": " + std::to_string(*m.serial) : "";
    std::string expires = m.expires ? ",\n  \"expires\": " + json_string(utc_time_text(*m.expires)) : "";
    std::string product = m.product ? ",\n  \"product\": " + json_string(*m.product) : "";
    std::string platform = m.platform ? ",\n  \"platform\": " + json_string(*m.platform) : "";
    return "{\n  \"version\": " + json_string(m.version) + ",\n  \"build\": " + json_string(m.build) +
           product + platform + serial + expires + ",\n  \"notes\": " + json_string(m.notes) +
           ",\n  \"launcher\": " + json_entry(m.launcher) + ",\n  \"game\": [" + game + "]\n}\n";
}

// Writes manifest.json and manifest.json.sig (hexadecimal, with a final line feed).
inline void publish_manifest(const platform::Path& server, std::string_view document, const SigningKey& key) {
    (void)platform::write_file(server / "manifest.json", document);
    (void)platform::write_file(server / "manifest.json.sig", hex(key.sign(document)) + "\n");
}

}  // namespace quenwold::testing
