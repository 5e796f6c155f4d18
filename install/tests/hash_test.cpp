/*
 * Checks three ways to one lowercase hex digest: of bytes in memory, of a file by path, and of a
 * file below an open folder compared with an expected text. The in-memory digest is first held
 * against fixed values, then serves as the reference for the file cases.
 */
#include "quenwold/install/hash.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length keeps the leading NUL, which would otherwise end the literal and leave
    // an empty string.
    EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)),
              "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

TEST(Sha256FileHex, StreamsTheWholeFile) {
    testing::TempDir dir;
    // Past one piece, and not a multiple of it.
    std::string content;
    // Running decimal numbers make stretches of the content differ, so a piece dropped, repeated
    // or swapped changes the digest.
    for (std::size_t i = 0; content.size() < (3u << 20) + 17; ++i) content += std::to_string(i);
    for (const std::string& bytes : {std::string(), std::string("abc"), content}) {
        ASSERT_TRUE(platform::write_file(dir / "f", bytes));
        EXPECT_EQ(sha256_file_hex(dir / "f"), sha256_hex(bytes)) << bytes.size();
    }
    // A file that can't be read gives nullopt, not the digest of zero bytes.
    EXPECT_EQ(sha256_file_hex(dir / "missing"), std::nullopt);
    EXPECT_EQ(sha256_file_hex(dir.path()), std::nullopt);
}

// One context and buffer serve every file a thread reads: nothing of one
// file may reach the next one's digest, whatever their sizes and order.
TEST(FileHasSha256, EachFileOnItsOwnUnderItsFolder) {
    testing::TempDir dir;
    std::string big;
    for (std::size_t i = 0; big.size() < (1u << 20) + 5; ++i) big += std::to_string(i);
    ASSERT_TRUE(platform::create_dirs(dir / "a" / "b"));
    ASSERT_TRUE(platform::write_file(dir / "a" / "b" / "big", big));
    ASSERT_TRUE(platform::write_file(dir / "a" / "small", "abc"));
    ASSERT_TRUE(platform::write_file(dir / "empty", ""));
    auto folder = platform::OpenFolder::open(dir.path());
    ASSERT_TRUE(folder) << folder.error();
    std::string upper = sha256_hex("abc");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* path;
        std::string sha256;
        bool has;
    };
    // Order matters: big is read again after shorter files. The missing file, the folder and the
    // empty path are paired with the digest of no bytes, so a failed read taken for empty content
    // would show as a match.
    const Case cases[] = {
        {"a/b/big", sha256_hex(big), true},
        {"a/small", sha256_hex("abc"), true},
        {"empty", sha256_hex(""), true},
        {"a/b/big", sha256_hex(big), true},
        {"a/small", sha256_hex(big), false},
        {"a/small", upper, false},
        {"a/small", sha256_hex("abc").substr(1), false},
        {"missing", sha256_hex(""), false},
        {"a", sha256_hex(""), false},
        {"", sha256_hex(""), false},
    };
    for (const Case& c : cases) EXPECT_EQ(file_has_sha256(*folder, c.path, c.sha256), c.has) << c.path;
    // The view is 7 bytes long; a path cut at its NUL would open "empty" and match.
    EXPECT_FALSE(file_has_sha256(*folder, std::string_view("empty\0x", 7), sha256_hex("")));
    EXPECT_FALSE(platform::OpenFolder::open(dir / "empty"));
    EXPECT_FALSE(platform::OpenFolder::open(dir / "missing"));
}

}  // namespace
}  // namespace quenwold
