/*
 * Cuts a byte stream into chunks where a rolling hash of the content says so, not at fixed
 * offsets. Pieces given to feed gather in buffer_, and each chunk whose end is settled goes to
 * on_chunk_. Call finish after the last piece, or the tail is never handed out.
 */
#include "quenwold/install/chunker.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace quenwold {
namespace {

constexpr std::array<std::uint64_t, 256> make_gear_table() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0;
    for (std::uint64_t& entry : table) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        entry = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> gear_table = make_gear_table();

// The top `bits` bits of a hash.
constexpr std::uint64_t top_bits(unsigned bits) { return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits); }

}  // namespace

std::uint64_t gear(unsigned char byte) { return gear_table[byte]; }

std::size_t first_chunk_size(std::span<const char> data, const ChunkParams& params) {
    const std::size_t n = std::min(data.size(), params.max);
    if (n <= params.min) return n;
    // Taken as the exponent of average, so that must be a power of two: 65536 gives 16, hence 17
    // zero bits are asked for before the average and 15 after it, drawing sizes towards it.
    const unsigned bits = static_cast<unsigned>(std::countr_zero(params.average));
    const std::uint64_t strict = top_bits(bits + 1), loose = top_bits(bits > 0 ? bits - 1 : 0);
    const std::size_t normal = std::min(params.average, n);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::uint64_t h = 0;
    // The first min bytes cannot end a chunk, so they are not hashed at all.
    std::size_t i = params.min;
    for (; i < normal; ++i) {
        h = (h << 1) + gear_table[bytes[i]];
        if ((h & strict) == 0) return i + 1;
    }
    for (; i < n; ++i) {
        h = (h << 1) + gear_table[bytes[i]];
        if ((h & loose) == 0) return i + 1;
    }
    return n;
}

Chunker::Chunker(OnChunk on_chunk, const ChunkParams& params)
    : on_chunk_(std::move(on_chunk)), params_(params) {}

void Chunker::cut_while(std::size_t keep) {
    while (buffer_.size() - start_ > keep) {
        std::span<const char> rest(buffer_.data() + start_, buffer_.size() - start_);
        std::size_t size = first_chunk_size(rest, params_);
        // The span points into buffer_, which the next feed shifts, so the callback must use or
        // copy it at once.
        on_chunk_(rest.first(size));
        start_ += size;
    }
}

void Chunker::feed(std::span<const char> piece) {
    // Moved down once per piece, not once per chunk.
    buffer_.erase(0, start_);
    start_ = 0;
    buffer_.append(piece.data(), piece.size());
    // A cut is only sure once max bytes follow its start.
    cut_while(params_.max - 1);
}

void Chunker::finish() {
    // With nothing left to come, a rest shorter than max is cut too, perhaps into several chunks.
    cut_while(0);
    buffer_.clear();
    start_ = 0;
}

}  // namespace quenwold
