#pragma once
// Reading the zstd frames chunks/ stores: one frame per object.

#include <cstddef>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"

namespace quenwold {

// The content of one frame that must hold exactly `size` bytes; anything
// else (another size, trailing bytes, damage) is an error. No more than
// `size` bytes are ever made, whatever the frame claims.
Expected<std::string, std::string> zstd_decompress(std::string_view frame, std::size_t size);

// The most bytes a frame of `size` bytes of content takes.
std::size_t zstd_frame_bound(std::size_t size);

}  // namespace quenwold
