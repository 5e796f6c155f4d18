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

void write_hex(const unsigned char* bytes, std::size_t n, char* out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
}

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    std::string out(n * 2, '\0');
    write_hex(bytes, n, out.data());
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

bool file_has_sha256(const platform::OpenFolder& folder, std::string_view relative, std::string_view sha256) {
    if (sha256.size() != 64) return false;
    // A thread's own buffer, kept until it ends: hundreds of thousands of small
    // files would otherwise cost an allocation each. The context is the call's
    // own: one kept by a thread crashed the Windows build in OpenSSL.
    thread_local const std::unique_ptr<char[]> buffer(new char[piece_size]);
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) return false;
    bool ok = true;
    auto read =
        folder.read_pieces_while(relative, {buffer.get(), piece_size}, [&](std::span<const char> piece) {
            ok = EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
            return ok;
        });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!read || !ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 32) return false;
    char hex[64];
    write_hex(digest, length, hex);
    return std::string_view(hex, sizeof hex) == sha256;
}

}  // namespace quenwold
