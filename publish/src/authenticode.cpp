#include "authenticode.hpp"

#include <cstdint>
#include <optional>

namespace quenwold::publish {
namespace {

// Little-endian fields; nothing when the file ends before the field does.
std::optional<std::uint32_t> field(std::string_view file, std::uint64_t at, int size) {
    if (at > file.size() || file.size() - at < static_cast<std::uint64_t>(size)) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(file[at + i]);
    return value;
}

constexpr std::uint32_t pe32_magic = 0x10b, pe32_plus_magic = 0x20b;
constexpr std::uint32_t security_entry = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY

}  // namespace

bool has_authenticode_signature(std::string_view file) {
    if (!file.starts_with("MZ")) return false;
    auto pe_at = field(file, 0x3c, 4);
    if (!pe_at || *pe_at > file.size() || file.substr(*pe_at, 4) != std::string_view("PE\0\0", 4))
        return false;
    const std::uint64_t coff = *pe_at + 4, optional = coff + 20;
    auto optional_size = field(file, coff + 16, 2);
    auto magic = field(file, optional, 2);
    if (!optional_size || !magic || (*magic != pe32_magic && *magic != pe32_plus_magic)) return false;
    // The directories follow the fixed fields, which PE32+ widens by 16 bytes.
    const std::uint64_t count_at = *magic == pe32_magic ? 92 : 108,
                        entry_at = count_at + 4 + 8 * security_entry;
    auto count = field(file, optional + count_at, 4);
    if (!count || *count <= security_entry || entry_at + 8 > *optional_size) return false;
    // Unlike the other entries, this one holds a file offset, not an address in memory.
    auto offset = field(file, optional + entry_at, 4), size = field(file, optional + entry_at + 4, 4);
    if (!offset || !size || *offset == 0 || *size == 0) return false;
    return *offset <= file.size() && *size <= file.size() - *offset;
}

bool is_unsigned_windows_program(std::string_view file) {
    return file.starts_with("MZ") && !has_authenticode_signature(file);
}

}  // namespace quenwold::publish
