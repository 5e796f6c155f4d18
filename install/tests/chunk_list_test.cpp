/*
 * Pins the binary form of a chunk list from both sides. Lists are written, measured and parsed
 * back, one is compared byte by byte with the fixed layout, and damaged copies of a good list must
 * each be refused with a telling message. The parser takes the largest allowed chunk size as its
 * second argument, here 1 << 18, or 262144 bytes.
 */
#include "quenwold/install/chunk_list.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenwold {
namespace {

const std::string sha_a(64, 'a'), sha_b = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ChunkList, ReadsBackAsWritten) {
    const ChunkList lists[] = {
        {0, {}},
        {70000, {{65536, 1000, sha_a}, {4464, 4470, sha_b}}},
    };
    for (const ChunkList& list : lists) {
        const std::string bytes = chunk_list_bytes(list);
        EXPECT_EQ(bytes.size(), chunk_list_header_size + list.chunks.size() * chunk_list_record_size);
        auto back = parse_chunk_list(bytes, 1 << 18);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, list);
    }
    // The layout itself, since launchers of every version read it.
    const std::string bytes = chunk_list_bytes({70000, {{65536, 1000, sha_a}, {4464, 4470, sha_b}}});
    EXPECT_EQ(bytes.substr(0, 8), "QWCHUNK1");
    // Numbers are little-endian: 70000 is 0x11170, so its bytes are 70 11 01 and then zeros.
    EXPECT_EQ(bytes.substr(8, 8), std::string("\x70\x11\x01\0\0\0\0\0", 8));
    EXPECT_EQ(bytes.substr(16, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(bytes.substr(24, 8), std::string("\0\0\x01\0\xe8\x03\0\0", 8));
    EXPECT_EQ(bytes.substr(32, 2), "\xaa\xaa");
    // The second record starts at 24 + 40 = 64, and its digest follows two four-byte sizes.
    // Digests are stored as 32 raw bytes, not as hex text.
    EXPECT_EQ(bytes.substr(64 + 8, 3), std::string("\0\x11\x22", 3));
}

TEST(ChunkList, RefusesWhatIsNotAList) {
    const std::string good = chunk_list_bytes({70000, {{65536, 1000, sha_a}, {4464, 4470, sha_b}}});
    auto with = [&](std::size_t at, std::string_view bytes) {
        std::string out = good;
        out.replace(at, bytes.size(), bytes);
        return out;
    };
    struct Case {
        std::string name, bytes, error;
    };
    // The good list is 24 + 2 * 40 = 104 bytes, so cutting one leaves 103. The huge count, times
    // 40, does not fit in 64 bits, so a plain multiplication could not be relied on to refuse it.
    // Changing 0x70 to 0x71 makes the file size 70001 while the chunks still add up to 70000.
    const Case cases[] = {
        {"empty", "", "not a chunk list"},
        {"another format", with(0, "QWCHUNK2"), "not a chunk list"},
        {"cut short", good.substr(0, good.size() - 1), "a chunk list of 103 bytes cannot hold 2 chunks"},
        {"a count past its length", with(16, std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8)),
         "cannot hold 1152921504606846975 chunks"},
        {"sizes that do not add up", with(8, std::string("\x71", 1)),
         "the chunks hold 70000 bytes, the file 70001"},
        {"an empty chunk", with(24, std::string("\0\0\0\0", 4)), "chunk 0 has 0 bytes, outside 1 to 262144"},
        {"a chunk over the largest", with(24, std::string("\x01\0\x04\0", 4)), "chunk 0 has 262145 bytes"},
    };
    for (const Case& c : cases) {
        auto read = parse_chunk_list(c.bytes, 1 << 18);
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
    }
}

}  // namespace
}  // namespace quenwold
