#pragma once
// The release-signing key: Ed25519, kept as a PKCS#8 PEM file (the form
// `openssl genpkey -algorithm ed25519` writes).

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"
#include "quenwold/platform.hpp"

namespace quenwold::publish {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using SigningKey = std::unique_ptr<EVP_PKEY, KeyFree>;

Expected<SigningKey, std::string> generate_key();

// Writes the key as a new PEM file that only its owner can read; an existing
// file is never replaced. The error is one line naming the file.
Expected<void, std::string> write_new_key_file(const platform::Path& file, EVP_PKEY* key);

// Reads an unencrypted Ed25519 private key; the error is one line naming the file.
Expected<SigningKey, std::string> read_key_file(const platform::Path& file);

// The 32-byte public key as 64 lowercase hexadecimal digits: the launcher's MANIFEST_KEY.
std::string public_key_hex(EVP_PKEY* key);

// The Ed25519 signature (pure, no context) of message as 128 lowercase hexadecimal digits.
Expected<std::string, std::string> sign_hex(EVP_PKEY* key, std::string_view message);

}  // namespace quenwold::publish
