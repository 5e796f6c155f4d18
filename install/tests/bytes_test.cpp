/*
 * Exercises Bytes as an append-only buffer and a move-only-style owner, comparing it with
 * std::string as the model. Appends must keep content and size right through growth, and a
 * moved-from buffer must be empty yet still usable.
 */
#include "quenwold/install/bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quenwold {
namespace {

TEST(Bytes, AppendsPiecesInOrderAcrossRegrowths) {
    // Odd piece sizes, empty pieces, NULs, and a total past the size from
    // which malloc maps blocks of their own.
    Bytes bytes;
    std::string expected;
    for (std::size_t i = 0; expected.size() < (5u << 20) + 3; ++i) {
        // Sizes run from 1 to 70000, with an empty piece at each multiple of 7: i = 1 gives 978
        // bytes, i = 72 gives 345.
        std::string piece(i % 7 == 0 ? 0 : (i * 977) % 70'000 + 1, static_cast<char>(i));
        bytes.append(piece.data(), piece.size());
        expected += piece;
        ASSERT_EQ(bytes.size(), expected.size()) << "after piece " << i;
    }
    EXPECT_TRUE(bytes == expected);
}

TEST(Bytes, MovedFromIsEmpty) {
    // The length is spelled out because a bare literal would end at the embedded NUL.
    Bytes a(std::string_view("abc\0def", 7));
    Bytes b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.view(), "");
    EXPECT_EQ(b.view(), std::string_view("abc\0def", 7));

    Bytes c("old");
    c = std::move(b);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(c.view(), std::string_view("abc\0def", 7));
    c.append("!", 1);
    EXPECT_EQ(c.view(), std::string_view("abc\0def!", 8));
    b.append("new", 3);
    EXPECT_EQ(b.view(), "new");

    const Bytes empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(empty == "");
}

}  // namespace
}  // namespace quenwold
