/*
 * Compresses byte strings into single zstd frames, reusing one zstd context for all calls on the
 * same ZstdCompressor.
 */
#include "zstd_codec.hpp"

#include <zstd.h>

#include <memory>

namespace quenwold::publish {
namespace {

struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

}  // namespace

int min_zstd_level() { return 1; }
int max_zstd_level() { return ZSTD_maxCLevel(); }

struct ZstdCompressor::Context {
    std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx{ZSTD_createCCtx()};
};

ZstdCompressor::ZstdCompressor() : context_(std::make_unique<Context>()) {}
ZstdCompressor::~ZstdCompressor() = default;

Expected<std::string, std::string> ZstdCompressor::compress(std::string_view bytes, int level) {
    ZSTD_CCtx* c = context_->cctx.get();
    // The constructor does not report a failed allocation; it shows up here as an error on each
    // call.
    if (!c) return unexpected(std::string("out of memory for zstd"));
    // Clears what the previous call left, so a frame depends only on its bytes and the parameters
    // set below.
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    // Room for the worst case, as incompressible input grows slightly; cut to the real size
    // afterwards.
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    std::size_t size = ZSTD_compress2(c, out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(size)) return unexpected(std::string("zstd: ") + ZSTD_getErrorName(size));
    out.resize(size);
    return out;
}

Expected<std::string, std::string> zstd_compress(std::string_view bytes, int level) {
    return ZstdCompressor().compress(bytes, level);
}

}  // namespace quenwold::publish
