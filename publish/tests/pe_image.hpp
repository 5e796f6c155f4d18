#pragma once
// Smallest PE32+ images of an x86-64 Windows program that the signature and
// system checks read: the DOS stub's "MZ" and its pointer, "PE\0\0", a COFF
// header and a PE32+ optional header with all 16 data directories, nothing else.

#include <cstdint>
#include <string>

namespace quenwold::publish::testing {

inline void put_le(std::string& image, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) image[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
}

constexpr std::size_t pe_at = 0x40, optional_at = pe_at + 4 + 20, optional_size = 240;
constexpr std::size_t security_entry_at = optional_at + 112 + 4 * 8;
constexpr std::size_t pe_header_size = optional_at + optional_size;

// A header whose certificate table is [offset, offset + size); the bytes of
// tail follow the header.
inline std::string pe_image(std::uint32_t offset, std::uint32_t size, const std::string& tail = "") {
    std::string image(pe_header_size, '\0');
    image[0] = 'M', image[1] = 'Z';
    put_le(image, 0x3c, pe_at, 4);
    image.replace(pe_at, 4, std::string("PE\0\0", 4));
    put_le(image, pe_at + 4, 0x8664, 2);              // x86-64
    put_le(image, pe_at + 4 + 16, optional_size, 2);  // SizeOfOptionalHeader
    put_le(image, pe_at + 4 + 18, 0x22, 2);           // an executable image, large addresses
    put_le(image, optional_at, 0x20b, 2);             // PE32+
    put_le(image, optional_at + 68, 2, 2);            // a GUI program
    put_le(image, optional_at + 108, 16, 4);          // NumberOfRvaAndSizes
    put_le(image, security_entry_at, offset, 4);
    put_le(image, security_entry_at + 4, size, 4);
    return image + tail;
}

// What osslsigncode leaves, in short: a certificate table at the end of the file.
inline std::string signed_pe_image(const std::string& body = "the program") {
    // WIN_CERTIFICATE: length, revision 2.0, PKCS#7 signed data, then the signature.
    std::string table("\0\0\0\0\0\x02\x02\0", 8);
    table += "a signature";
    put_le(table, 0, static_cast<std::uint32_t>(table.size()), 4);
    return pe_image(static_cast<std::uint32_t>(pe_header_size + body.size()),
                    static_cast<std::uint32_t>(table.size()), body + table);
}

}  // namespace quenwold::publish::testing
