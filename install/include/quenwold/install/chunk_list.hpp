#pragma once
// The chunk list of a file: what it is made of, in order. Stored like its
// chunks under chunks/<SHA-256 of these bytes>, zstd-compressed; a file entry's
// `chunks` member names it by that hash and its size here.
//
// The bytes, little-endian throughout:
//   "QWCHUNK1"                      8 bytes, the format and its version
//   file size                       8 bytes
//   chunk count                     8 bytes
//   per chunk, in file order:
//     size                          4 bytes, of its bytes in the file
//     stored size                   4 bytes, of its compressed object
//     SHA-256 of its bytes          32 bytes
// A chunk's offset is the sum of the sizes before it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quenwold/expected.hpp"

namespace quenwold {

struct ChunkRecord {
    std::uint32_t size = 0;
    std::uint32_t stored_size = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    bool operator==(const ChunkRecord&) const = default;
};

struct ChunkList {
    std::uint64_t file_size = 0;
    std::vector<ChunkRecord> chunks;
    bool operator==(const ChunkList&) const = default;
};

inline constexpr std::size_t chunk_list_header_size = 24, chunk_list_record_size = 40;

// The bytes of a list; its chunks' hashes must be digests.
std::string chunk_list_bytes(const ChunkList& list);

// Reads a list, checking that it is one: the header, the length its count
// gives, sizes that are not zero and add up to the file's, and at most
// max_chunk bytes in any chunk. The error is one line.
Expected<ChunkList, std::string> parse_chunk_list(std::string_view bytes, std::uint32_t max_chunk);

}  // namespace quenwold
