/*
 * Writes and reads the binary list of a file's chunks: the magic, the file size and the chunk
 * count as 8-byte little-endian numbers, then a record per chunk with its size, stored size and
 * raw SHA-256. parse_chunk_list takes this layout back, but checks the length before it reserves
 * memory and each chunk's size as it goes, and returns an error text rather than a partial list.
 */
#include "quenwold/install/chunk_list.hpp"

#include <array>

namespace quenwold {
namespace {

constexpr std::string_view magic = "QWCHUNK1";
constexpr char hex_digits[] = "0123456789abcdef";

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could sign-extend and set all the
    // higher bits. The bytes 34 12 give 0x1234.
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string chunk_list_bytes(const ChunkList& list) {
    std::string out(magic);
    out.reserve(chunk_list_header_size + list.chunks.size() * chunk_list_record_size);
    put_le(out, list.file_size, 8);
    put_le(out, list.chunks.size(), 8);
    for (const ChunkRecord& chunk : list.chunks) {
        put_le(out, chunk.size, 4);
        put_le(out, chunk.stored_size, 4);
        // Two hex digits make one byte, so 64 digits take 32 bytes: a3 becomes 10 << 4 | 3, or
        // 163.
        for (std::size_t i = 0; i + 1 < chunk.sha256.size() && i < 64; i += 2)
            out += static_cast<char>(hex_value(chunk.sha256[i]) << 4 | hex_value(chunk.sha256[i + 1]));
    }
    return out;
}

Expected<ChunkList, std::string> parse_chunk_list(std::string_view bytes, std::uint32_t max_chunk) {
    if (bytes.size() < chunk_list_header_size || bytes.substr(0, magic.size()) != magic)
        return unexpected(std::string("not a chunk list"));
    ChunkList list;
    list.file_size = get_le(bytes, 8, 8);
    const std::uint64_t count = get_le(bytes, 16, 8);
    // Dividing first bounds count by the bytes present, so the product in the second test cannot
    // overflow and a false count cannot make the reserve huge. The second test refuses trailing
    // bytes.
    if (count > (bytes.size() - chunk_list_header_size) / chunk_list_record_size ||
        bytes.size() != chunk_list_header_size + count * chunk_list_record_size)
        return unexpected("a chunk list of " + std::to_string(bytes.size()) + " bytes cannot hold " +
                          std::to_string(count) + " chunks");
    list.chunks.reserve(count);
    std::uint64_t total = 0;
    for (std::size_t at = chunk_list_header_size; at < bytes.size(); at += chunk_list_record_size) {
        ChunkRecord chunk;
        chunk.size = static_cast<std::uint32_t>(get_le(bytes, at, 4));
        chunk.stored_size = static_cast<std::uint32_t>(get_le(bytes, at + 4, 4));
        if (chunk.size == 0 || chunk.size > max_chunk)
            return unexpected("chunk " + std::to_string(list.chunks.size()) + " has " +
                              std::to_string(chunk.size) + " bytes, outside 1 to " +
                              std::to_string(max_chunk));
        chunk.sha256.reserve(64);
        for (std::size_t i = 0; i < 32; ++i) {
            auto byte = static_cast<unsigned char>(bytes[at + 8 + i]);
            chunk.sha256 += hex_digits[byte >> 4];
            chunk.sha256 += hex_digits[byte & 15];
        }
        total += chunk.size;
        list.chunks.push_back(std::move(chunk));
    }
    // With this, offsets made by adding up the chunk sizes end exactly at the file's size.
    if (total != list.file_size)
        return unexpected("the chunks hold " + std::to_string(total) + " bytes, the file " +
                          std::to_string(list.file_size));
    return list;
}

}  // namespace quenwold
