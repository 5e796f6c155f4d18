/*
 * Unpacks one zstd frame into a string whose size the caller must already know, and returns an
 * error text for a frame that disagrees with it.
 */
#include "quenwold/install/zstd.hpp"

#include <zstd.h>

#include <memory>

namespace quenwold {
namespace {

struct FreeDCtx {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

Expected<std::string, std::string> zstd_decompress(std::string_view frame, std::size_t size) {
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> context(ZSTD_createDCtx());
    if (!context) return unexpected(std::string("out of memory for zstd"));
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) return unexpected(std::string("not a zstd frame"));
    // A header may leave the size out; such a frame passes here and is measured after decoding.
    // One that declares 10 when 12 is asked for stops before the buffer is allocated.
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != size)
        return unexpected("holds " + std::to_string(declared) + " bytes, not " + std::to_string(size));
    // ZSTD_decompressDCtx would go on into further frames appended to the first. A truncated frame
    // fails here too, since an error code is a huge size_t that matches no real length.
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
        return unexpected(std::string("not one whole zstd frame"));
    std::string out(size, '\0');
    // The output buffer is the bound: a frame that would make more fails.
    std::size_t got = ZSTD_decompressDCtx(context.get(), out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(got)) return unexpected(std::string("zstd: ") + ZSTD_getErrorName(got));
    if (got != size)
        return unexpected("holds " + std::to_string(got) + " bytes, not " + std::to_string(size));
    return out;
}

std::size_t zstd_frame_bound(std::size_t size) { return ZSTD_compressBound(size); }

}  // namespace quenwold
