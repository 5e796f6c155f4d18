#include "quenwold/install/chunker.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quenwold {
namespace {

// Bytes that look like compressed assets: no structure the hash could lock onto.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

std::vector<std::string> chunks_of(const std::string& data, std::size_t piece = 1 << 20,
                                   const ChunkParams& params = chunk_params) {
    std::vector<std::string> out;
    Chunker chunker([&](std::span<const char> chunk) { out.emplace_back(chunk.data(), chunk.size()); },
                    params);
    for (std::size_t at = 0; at < data.size(); at += piece)
        chunker.feed(std::span<const char>(data).subspan(at, std::min(piece, data.size() - at)));
    chunker.finish();
    return out;
}

// The gear table and the cut rule are part of every published release: a
// change to either renames every chunk. These values pin both.
TEST(Chunker, TheFixedRulesGiveTheSameBoundariesAsEver) {
    EXPECT_EQ(gear(0), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(gear(1), 0x6e789e6aa1b965f4ULL);
    const std::string data = noise(std::size_t{4} << 20, 7);
    std::vector<std::size_t> sizes;
    for (const std::string& chunk : chunks_of(data)) sizes.push_back(chunk.size());
    ASSERT_GE(sizes.size(), 8u);
    const std::vector<std::size_t> first{sizes.begin(), sizes.begin() + 8};
    EXPECT_EQ(first, (std::vector<std::size_t>{74266, 143940, 36920, 105354, 67570, 52152, 55738, 136769}));
}

TEST(Chunker, SizesStayWithinTheParametersAndAddUp) {
    struct Case {
        std::string name;
        std::string data;
    };
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"just under min", noise(chunk_params.min - 1, 1)},
        {"noise", noise(std::size_t{3} << 20, 2)},
        {"zeros, which never cut before max", std::string(std::size_t{1} << 20, '\0')},
    };
    for (const Case& c : cases) {
        const auto chunks = chunks_of(c.data);
        std::string joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            joined += chunks[i];
            EXPECT_LE(chunks[i].size(), chunk_params.max) << c.name;
            if (i + 1 < chunks.size()) {
                EXPECT_GT(chunks[i].size(), chunk_params.min) << c.name;
            }
        }
        EXPECT_EQ(joined, c.data) << c.name;
    }
    const auto zeros = chunks_of(std::string(std::size_t{1} << 20, '\0'));
    EXPECT_EQ(zeros.size(), 4u);
    const auto chunks = chunks_of(noise(std::size_t{16} << 20, 3));
    const double average = double(16 << 20) / double(chunks.size());
    EXPECT_GT(average, 0.75 * double(chunk_params.average));
    EXPECT_LT(average, 1.5 * double(chunk_params.average));
}

TEST(Chunker, TheSameBytesGiveTheSameChunksHoweverTheyArrive) {
    const std::string data = noise(std::size_t{2} << 20, 4);
    const auto whole = chunks_of(data, data.size());
    for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 16, std::size_t{1} << 20})
        EXPECT_EQ(chunks_of(data, piece), whole) << piece;
}

// An asset inserted into the middle of a pak, and one removed: only the
// chunks around the change differ; every other chunk is there as before.
TEST(Chunker, AnEditKeepsEveryChunkOutsideItsNeighbourhood) {
    const std::string v1 = noise(std::size_t{8} << 20, 5);
    const std::size_t at = std::size_t{4} << 20;
    struct Case {
        std::string name;
        std::string v2;
    };
    const Case cases[] = {
        {"asset inserted", v1.substr(0, at) + noise(300000, 6) + v1.substr(at)},
        {"asset removed", v1.substr(0, at) + v1.substr(at + 300000)},
        {"bytes stamped", v1.substr(0, at) + "0123456789" + v1.substr(at + 10)},
    };
    const auto before = chunks_of(v1);
    for (const Case& c : cases) {
        const auto after = chunks_of(c.v2);
        std::set<std::string> old(before.begin(), before.end());
        // Every old chunk that ends before the change or starts well after it survives.
        std::size_t offset = 0, kept = 0, expected = 0;
        std::set<std::string> now(after.begin(), after.end());
        for (const std::string& chunk : before) {
            const bool far = offset + chunk.size() < at || offset > at + 300000 + 2 * chunk_params.max;
            if (far) {
                ++expected;
                kept += now.contains(chunk) ? 1 : 0;
                EXPECT_TRUE(now.contains(chunk)) << c.name << ": the chunk at " << offset;
            }
            offset += chunk.size();
        }
        EXPECT_EQ(kept, expected) << c.name;
        std::size_t new_chunks = 0;
        for (const std::string& chunk : after) new_chunks += old.contains(chunk) ? 0 : 1;
        // The new bytes and at most a couple of chunks on either side.
        EXPECT_LE(new_chunks, 300000 / chunk_params.min + 4) << c.name;
    }
}

}  // namespace
}  // namespace quenwold
