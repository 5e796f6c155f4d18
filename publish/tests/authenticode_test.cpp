/*
 * Checks has_authenticode_signature against hand-patched PE images and against files that are no
 * PE image at all. Each variant starts from a signed image and changes only the header fields that
 * its case is about, so a wrong answer points at one check.
 */
#include "../src/authenticode.hpp"

#include <gtest/gtest.h>

#include "pe_image.hpp"

namespace quenwold::publish::testing {
namespace {

TEST(Authenticode, SeesTheCertificateTableOfAPeImage) {
    const std::string signed_image = signed_pe_image();
    std::string pe32 = signed_image;  // the same table in a PE32 header, 16 bytes further up
    put_le(pe32, optional_at, 0x10b, 2);
    // PE32 keeps the directory count at 92 and the directories from 96, where PE32+ has 108 and
    // 112. The certificate entry is number 4 at 8 bytes each, so it moves from 112 + 32 = 144 to
    // 96 + 32 = 128.
    put_le(pe32, optional_at + 92, 16, 4);
    pe32.replace(optional_at + 96 + 4 * 8, 8, signed_image.substr(security_entry_at, 8));
    std::string few_directories = signed_image;
    // Four directories are numbers 0 to 3, which leaves entry 4 outside although its bytes are
    // still there.
    put_le(few_directories, optional_at + 108, 4, 4);
    std::string short_optional_header = signed_image;
    // The size field now says 112 + 32 + 4 = 148 bytes, which ends halfway through the 8-byte
    // entry at 144.
    put_le(short_optional_header, pe_at + 4 + 16, 112 + 4 * 8 + 4, 2);
    std::string pe_pointer_far_out = signed_image;
    put_le(pe_pointer_far_out, 0x3c, 0xffffffff, 4);
    std::string rom_image = signed_image;
    put_le(rom_image, optional_at, 0x107, 2);

    struct Case {
        const char* name;
        std::string file;
        bool is_signed;
    };
    // The bounds are tested from both sides: 64 bytes claimed with 16 present is refused, 16 of 16
    // is accepted. A size of 0xffffffff would pass a check whose sum of place and size wraps in 32
    // bits.
    const Case cases[] = {
        {"signed PE32+", signed_image, true},
        {"signed PE32", pe32, true},
        {"no table", pe_image(0, 0, "the program"), false},
        {"a table without bytes", pe_image(pe_header_size, 0, "the program"), false},
        {"a size without a place", pe_image(0, 16, "the program"), false},
        {"a table past the end", pe_image(pe_header_size, 64, "only 16 bytes..."), false},
        {"a table at the very end", pe_image(pe_header_size, 16, "exactly 16 bytes"), true},
        {"a table that wraps around", pe_image(pe_header_size, 0xffffffff, "the program"), false},
        {"only four directories", few_directories, false},
        {"an optional header that ends before the entry", short_optional_header, false},
        {"a PE pointer past the end", pe_pointer_far_out, false},
        {"another optional header", rom_image, false},
        {"an ELF program",
         "\x7f"
         "ELF the launcher",
         false},
        {"a text", "launcher build 1", false},
        {"nothing", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(has_authenticode_signature(c.file), c.is_signed) << c.name;
}

TEST(Authenticode, AFileCutShortIsNotSigned) {
    const std::string image = signed_pe_image();
    ASSERT_TRUE(has_authenticode_signature(image));
    // Tries each shorter length from 0 up, which covers cuts inside the headers as well as a table
    // lacking just its last byte.
    for (std::size_t size = 0; size < image.size(); ++size)
        EXPECT_FALSE(has_authenticode_signature(std::string_view(image).substr(0, size))) << size;
}

}  // namespace
}  // namespace quenwold::publish::testing
