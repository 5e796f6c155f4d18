#include "keys.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "text.hpp"

namespace quenwold::publish {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The private key's bytes are wiped from memory once they are no longer needed.
struct SecretText {
    std::string bytes;
    ~SecretText() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// OpenSSL's most recent reason, and an empty error queue for the next call.
std::string openssl_error() {
    unsigned long code = ERR_peek_last_error();
    std::string text = "unknown OpenSSL error";
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

// Without this OpenSSL would ask for a passphrase on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

Expected<SigningKey, std::string> generate_key() {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
        return unexpected("cannot make a key: " + openssl_error());
    return SigningKey(raw);
}

Expected<void, std::string> write_new_key_file(const platform::Path& file, EVP_PKEY* key) {
    std::string name = platform::display(file);
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return unexpected(name + ": cannot encode the key: " + openssl_error());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    SecretText pem{std::string(data, static_cast<std::size_t>(length))};
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    if (platform::exists(file)) return unexpected(name + ": already exists; not overwriting it");
    if (auto r = platform::create_file_exclusive(file, pem.bytes, true); !r)
        return unexpected(name + ": " + r.error());
    return {};
}

Expected<SigningKey, std::string> read_key_file(const platform::Path& file) {
    std::string name = platform::display(file);
    auto read = platform::read_file(file);
    if (!read) return unexpected(name + ": " + read.error());
    SecretText pem{std::move(*read)};
    if (pem.bytes.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos)
        return unexpected(name + ": the key is encrypted; give the unencrypted PEM file");
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.bytes.data(), static_cast<int>(pem.bytes.size())));
    if (!bio) return unexpected(name + ": " + openssl_error());
    SigningKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    ERR_clear_error();
    if (!key) return unexpected(name + ": not a private key in PEM form");
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return unexpected(
            name + ": not an Ed25519 key (make one with keygen or openssl genpkey -algorithm ed25519)");
    return key;
}

std::string public_key_hex(EVP_PKEY* key) {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) {
        ERR_clear_error();
        return {};
    }
    return to_hex({reinterpret_cast<const char*>(raw), length});
}

Expected<std::string, std::string> sign_hex(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 hashes the message itself, so no digest is named.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != sizeof signature)
        return unexpected("cannot sign the manifest: " + openssl_error());
    return to_hex({reinterpret_cast<const char*>(signature), length});
}

}  // namespace quenwold::publish
