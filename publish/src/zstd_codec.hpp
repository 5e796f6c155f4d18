#pragma once
// zstd, one frame per object, as chunks/ stores them.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"
#include "quenwold/install/zstd.hpp"

namespace quenwold::publish {

// What pack compresses with unless told another (--level).
inline constexpr int default_zstd_level = 5;

// The range --level accepts: zstd's own.
int min_zstd_level();
int max_zstd_level();

// Compresses one frame at a time, with the content size in its header and no
// checksum (the name is the hash). The same bytes and level give the same
// frame on every machine with the same libzstd. One per thread.
class ZstdCompressor {
public:
    ZstdCompressor();
    ~ZstdCompressor();
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;
    Expected<std::string, std::string> compress(std::string_view bytes, int level);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The same with a compressor of its own, for a few frames.
Expected<std::string, std::string> zstd_compress(std::string_view bytes, int level);

}  // namespace quenwold::publish
