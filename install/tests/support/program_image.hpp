#pragma once
// The smallest files that the system check takes for a program: an ELF header
// of x86-64 Linux or PE headers of an x86-64 Windows program, followed by a
// body. Nothing can run them; they stand in where only the check looks.

#include <cstdint>
#include <string>
#include <string_view>

#include "quenwold/install/release_target.hpp"
#include "quenwold/platform.hpp"

namespace quenwold::testing {

inline void put_le(std::string& image, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) image[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
}

inline std::string program_for(std::string_view platform, std::string_view body) {
    std::string image;
    if (platform == linux_x64) {
        image.assign(64, '\0');
        image.replace(0, 7, "\177ELF\2\1\1");  // 64-bit, little-endian, version 1
        put_le(image, 16, 3, 2);               // position-independent executable
        put_le(image, 18, 62, 2);              // x86-64
    } else {
        constexpr std::size_t pe_at = 0x40, optional_at = pe_at + 24, optional_size = 240;
        image.assign(optional_at + optional_size, '\0');
        image.replace(0, 2, "MZ");
        put_le(image, 0x3c, pe_at, 4);
        image.replace(pe_at, 4, std::string("PE\0\0", 4));
        put_le(image, pe_at + 4, 0x8664, 2);              // x86-64
        put_le(image, pe_at + 4 + 16, optional_size, 2);  // SizeOfOptionalHeader
        put_le(image, pe_at + 4 + 18, 0x22, 2);           // an executable image, large addresses
        put_le(image, optional_at, 0x20b, 2);             // PE32+
        put_le(image, optional_at + 68, 2, 2);            // a GUI program
    }
    return image.append(body);
}

inline std::string program_for_this_system(std::string_view body) {
    return program_for(platform::platform_name(), body);
}

// Linux's for a Windows build, and Windows' for a Linux one.
inline std::string program_for_the_other_system(std::string_view body) {
    return program_for(platform::platform_name() == linux_x64 ? windows_x64 : linux_x64, body);
}

}  // namespace quenwold::testing
