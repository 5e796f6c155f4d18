#include "quenwold/install/hash.hpp"

#include <openssl/evp.h>

#include <memory>

namespace quenwold {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Large enough that the reads cost little next to the hashing (larger pieces
// are no faster), small enough that one per hashing thread stays a few MiB.
constexpr std::size_t piece_size = std::size_t{1} << 18;

// Fetched once: with EVP_sha256() every init looks the digest up in the
// provider store again, under a lock that all hashing threads share. Never freed.
const EVP_MD* sha256_md() {
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Only an allocation failure inside OpenSSL can make this fail.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256_md(), nullptr) != 1) return {};
    return to_hex(digest, length);
}

struct Sha256::State {
    MdCtx ctx{EVP_MD_CTX_new()};
};

// An allocation failure inside OpenSSL leaves a context that hashes nothing;
// its digest is empty and so never equals a manifest's hash.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), sha256_md(), nullptr) != 1) state_->ctx.reset();
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> bytes) {
    if (state_->ctx && EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1)
        state_->ctx.reset();
}

std::string Sha256::hex() const {
    if (!state_->ctx) return {};
    MdCtx copy(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &length) != 1)
        return {};
    return to_hex(digest, length);
}

std::optional<std::string> sha256_file_hex(const platform::Path& file) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) return std::nullopt;
    bool ok = true;
    auto read = platform::read_file_pieces(file, piece_size, [&](std::span<const char> piece) {
        if (ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) ok = false;
    });
    if (!read || !ok) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
    return to_hex(digest, length);
}

}  // namespace quenwold
