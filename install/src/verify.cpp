#include "quenwold/install/verify.hpp"

#include <openssl/evp.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/windows_names.hpp"

namespace quenwold {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Every character with the Unicode White_Space property, as UTF-8.
constexpr std::string_view white_space[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Linear: each step takes one character off an end.
std::string_view trim_white_space(std::string_view text) {
    auto at_start = [&] {
        for (auto ws : white_space)
            if (text.starts_with(ws)) return ws.size();
        return std::size_t{0};
    };
    auto at_end = [&] {
        for (auto ws : white_space)
            if (text.ends_with(ws)) return ws.size();
        return std::size_t{0};
    };
    for (std::size_t n; (n = at_start()) != 0;) text.remove_prefix(n);
    for (std::size_t n; (n = at_end()) != 0;) text.remove_suffix(n);
    return text;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// OpenSSL decodes key encodings that RFC 8032 refuses: y (sign bit cleared)
// at or above p = 2^255 - 19, and x = 0 (y = 1 or y = p - 1) with the sign bit
// set. Both are other spellings of a valid point, so they must be refused here.
bool is_canonical_key(const std::string& key) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(key[i]); };
    bool middle_all_ones = true;  // bytes 1..30 are 0xff
    bool middle_all_zero = true;
    for (std::size_t i = 1; i < 31; ++i) {
        middle_all_ones = middle_all_ones && b(i) == 0xFF;
        middle_all_zero = middle_all_zero && b(i) == 0x00;
    }
    unsigned top = b(31) & 0x7F;
    bool sign = (b(31) & 0x80) != 0;
    if (middle_all_ones && top == 0x7F && b(0) >= 0xED) return false;  // y >= p
    bool y_is_one = b(0) == 0x01 && middle_all_zero && top == 0;
    bool y_is_p_minus_one = b(0) == 0xEC && middle_all_ones && top == 0x7F;
    return !(sign && (y_is_one || y_is_p_minus_one));
}

bool signature_verifies(std::string_view message, const std::string& key, const std::string& signature) {
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    if (!pkey) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    static const unsigned char empty = 0;
    const auto* data = message.empty() ? &empty : reinterpret_cast<const unsigned char*>(message.data());
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), data, message.size()) == 1;
}

VerifyError bad_signature() { return VerifyError{VerifyError::BadSignature{}}; }
VerifyError invalid(std::string message) { return VerifyError{VerifyError::Invalid{std::move(message)}}; }

}  // namespace

Expected<std::string, std::monostate> decode_hex(std::string_view text) {
    text = trim_white_space(text);
    if (text.size() % 2 != 0) return unexpected(std::monostate{});
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = nibble(text[i]);
        int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return unexpected(std::monostate{});
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

bool is_safe_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
    if (path.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find_first_of("/\\", start);
        std::string_view piece = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

namespace {

bool is_signed(std::string_view manifest_bytes, std::string_view signature_text, std::string_view key_text) {
    auto key = decode_hex(key_text);
    if (!key || key->size() != 32 || !is_canonical_key(*key)) return false;
    auto signature = decode_hex(signature_text);
    if (!signature || signature->size() != 64) return false;
    // OpenSSL refuses keys that are no curve point, S at or above L, and any
    // R other than the exact encoding of [S]B - [k]A.
    return signature_verifies(manifest_bytes, *key, *signature);
}

// What a signed manifest must also be.
Expected<Manifest, VerifyError> read_signed(std::string_view manifest_bytes) {
    // A chunks member that cannot be read leaves its files to be fetched
    // whole, as launchers from before chunks fetch them.
    auto manifest = parse_manifest_with_chunks(manifest_bytes);
    if (!manifest) manifest = parse_manifest(manifest_bytes);
    if (!manifest) return unexpected(invalid(manifest.error()));
    // On Windows both entries would land in one file, and one of them would
    // always be wrong. Looked for beside the other checks in a large release,
    // and told after them.
    std::optional<NamedTwice> twice;
    std::exception_ptr failure;  // out of memory, say: thrown here as it would be without the helper
    {
        auto look = [&] {
            try {
                twice = one_file_named_twice(*manifest);
            } catch (...) {
                failure = std::current_exception();
            }
        };
        constexpr std::size_t many_files = 10'000;
        std::jthread helper;
        if (manifest->game.size() >= many_files) {
            try {
                helper = std::jthread(look);
            } catch (const std::system_error&) {
            }
        }
        const bool looking = helper.joinable();
        auto outside = [](std::string_view what) {
            return invalid("a file outside the install: " + std::string(what));
        };
        for (const FileEntry& file : manifest->game)
            if (!is_safe_path(file.path)) return unexpected(outside(file.path));
        if (!is_safe_path(manifest->launcher.path)) return unexpected(outside(manifest->launcher.path));
        // The build names a folder of its own, so it must be a single name.
        const std::string& build = manifest->build;
        if (!is_safe_path(build) || build.find_first_of("/\\") != std::string::npos)
            return unexpected(outside(build));
        if (!looking) look();
    }
    if (failure) std::rethrow_exception(failure);
    if (twice) return unexpected(invalid("the release names one file twice: " + twice->second->path));
    return std::move(*manifest);
}

}  // namespace

Expected<Manifest, VerifyError> verify_manifest(std::string_view manifest_bytes,
                                                std::string_view signature_text, std::string_view key_text) {
    if (!is_signed(manifest_bytes, signature_text, key_text)) return unexpected(bad_signature());
    return read_signed(manifest_bytes);
}

KeptVerified verify_kept_manifest(std::string_view manifest_bytes, std::string_view signature_text,
                                  std::string_view key_text) {
    std::string hash;
    bool signed_by_key = false;
    auto hashing = [&] { hash = sha256_hex(manifest_bytes); };
    auto signature = [&] { signed_by_key = is_signed(manifest_bytes, signature_text, key_text); };
    constexpr std::size_t large = std::size_t{1} << 20;
    std::optional<Expected<Manifest, VerifyError>> read;
    if (manifest_bytes.size() >= large) {
        // Each on a thread of its own: both read every byte, as the parse does.
        std::jthread hasher, checker;
        try {
            hasher = std::jthread(hashing);
        } catch (const std::system_error&) {
            hashing();
        }
        try {
            checker = std::jthread(signature);
        } catch (const std::system_error&) {
            signature();
        }
        read = read_signed(manifest_bytes);
    } else {
        hashing();
        signature();
    }
    if (!signed_by_key) return KeptVerified{std::move(hash), unexpected(bad_signature())};
    if (!read) read = read_signed(manifest_bytes);
    return KeptVerified{std::move(hash), std::move(*read)};
}

}  // namespace quenwold
