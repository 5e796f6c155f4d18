#include "quenwold/install/hash.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)),
              "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

TEST(Sha256FileHex, StreamsTheWholeFile) {
    testing::TempDir dir;
    // Past one piece, and not a multiple of it.
    std::string content;
    for (std::size_t i = 0; content.size() < (3u << 20) + 17; ++i) content += std::to_string(i);
    for (const std::string& bytes : {std::string(), std::string("abc"), content}) {
        ASSERT_TRUE(platform::write_file(dir / "f", bytes));
        EXPECT_EQ(sha256_file_hex(dir / "f"), sha256_hex(bytes)) << bytes.size();
    }
    EXPECT_EQ(sha256_file_hex(dir / "missing"), std::nullopt);
    EXPECT_EQ(sha256_file_hex(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace quenwold
