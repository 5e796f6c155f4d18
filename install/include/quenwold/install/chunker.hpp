#pragma once
// Content-defined chunking: a file cut where its bytes say, so that an
// insertion or a removal moves only the boundaries near it and every other
// chunk keeps its bytes, and with them its name.
//
// The cut is found with a gear hash (as in FastCDC): h = (h << 1) + gear[byte],
// where gear[] is the first 256 outputs of SplitMix64 seeded with 0. The top
// bit of h depends on the last 64 bytes only. No cut is made before `min`
// bytes; up to `average` bytes a cut needs the top log2(average) + 1 bits of
// h to be zero, after it the top log2(average) - 1 bits (normalised chunking,
// which keeps sizes near the average); a chunk ends at `max` bytes in any case.
// The hash starts from zero at each chunk's `min`-th byte.
//
// These rules and chunk_params are fixed: the same bytes must give the same
// chunks on every machine and in every later version, or a new version of the
// publisher would store every chunk again and every player would fetch it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace quenwold {

struct ChunkParams {
    std::size_t min = 0;
    std::size_t average = 0;  // a power of two
    std::size_t max = 0;
};

// The parameters every release is cut with: 64 KiB on average, 16 KiB to
// 256 KiB (the choice is measured in bench/RESULTS.md).
inline constexpr ChunkParams chunk_params{std::size_t{16} << 10, std::size_t{64} << 10,
                                          std::size_t{256} << 10};

// The gear table described above.
std::uint64_t gear(unsigned char byte);

// The size of the first chunk of `data`: where the rules above cut, or all of
// it when it holds no more than max bytes and no cut. Callers that stream a
// file pass at least max bytes unless what they pass is the file's end.
std::size_t first_chunk_size(std::span<const char> data, const ChunkParams& params = chunk_params);

// Cuts a stream fed piece by piece, holding no more than about max bytes plus
// one piece. Each chunk is handed to on_chunk as soon as it is known.
class Chunker {
public:
    using OnChunk = std::function<void(std::span<const char>)>;
    explicit Chunker(OnChunk on_chunk, const ChunkParams& params = chunk_params);
    void feed(std::span<const char> piece);
    // The stream ended: hands out what is left.
    void finish();

private:
    void cut_while(std::size_t keep);

    OnChunk on_chunk_;
    ChunkParams params_;
    std::string buffer_;
    std::size_t start_ = 0;  // where the uncut bytes begin in buffer_
};

}  // namespace quenwold
