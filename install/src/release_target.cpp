/*
 * Recognises x64 Windows and Linux programs by their first bytes, and words the refusal of a
 * manifest made for another product, platform or channel. program_platform tries the Windows check
 * and then the Linux one, and both read their numbers through field. A number lying past the end
 * of the head comes back empty and equals no expected value, so a head cut short matches neither
 * system. release_target_refusal works on the manifest's own statements alone and looks at no
 * program bytes.
 */
#include "quenwold/install/release_target.hpp"

#include <cstdint>

namespace quenwold {
namespace {

// A little-endian field; nothing when the head ends before it does.
std::optional<std::uint32_t> field(std::string_view head, std::uint64_t at, int size) {
    // Testing the offset first keeps the subtraction from wrapping. In a 64-byte head, 4 bytes at
    // offset 62 give nothing, as only 2 remain.
    if (at > head.size() || head.size() - at < static_cast<std::uint64_t>(size)) return std::nullopt;
    std::uint32_t value = 0;
    // Goes from the last byte to the first: bytes 64 86 give 0x86, then 0x8664.
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(head[at + i]);
    return value;
}

bool is_windows_x64_program(std::string_view head) {
    if (!head.starts_with("MZ")) return false;
    auto pe_at = field(head, 0x3c, 4);
    // The bound comes before substr, which throws for a start past the end. The explicit length 4
    // keeps the two zero bytes in the comparison.
    if (!pe_at || *pe_at > head.size() || head.substr(*pe_at, 4) != std::string_view("PE\0\0", 4))
        return false;
    // The 4-byte signature is followed by a 20-byte COFF header and then the optional header: with
    // the signature at 0x80, these begin at 0x84 and 0x98.
    const std::uint64_t coff = *pe_at + 4, optional = coff + 20;
    auto machine = field(head, coff, 2), characteristics = field(head, coff + 18, 2);
    auto magic = field(head, optional, 2), subsystem = field(head, optional + 68, 2);
    constexpr std::uint32_t amd64 = 0x8664, executable_image = 0x0002, dll = 0x2000, pe32_plus = 0x20b;
    constexpr std::uint32_t windows_gui = 2, windows_console = 3;
    return machine == amd64 && characteristics && (*characteristics & executable_image) != 0 &&
           (*characteristics & dll) == 0 && magic == pe32_plus &&
           (subsystem == windows_gui || subsystem == windows_console);
}

bool is_linux_x64_program(std::string_view head) {
    constexpr std::size_t elf64_header_size = 64;
    // This size check is what lets byte() index the head without a check of its own.
    if (head.size() < elf64_header_size || !head.starts_with("\177ELF")) return false;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(head[at]); };
    constexpr unsigned char elf64 = 2, little_endian = 1, current = 1, abi_none = 0, abi_linux = 3;
    constexpr std::uint32_t executable = 2, position_independent = 3, x86_64 = 62;
    auto type = field(head, 16, 2), machine = field(head, 18, 2);
    return byte(4) == elf64 && byte(5) == little_endian && byte(6) == current &&
           (byte(7) == abi_none || byte(7) == abi_linux) &&
           (type == executable || type == position_independent) && machine == x86_64;
}

}  // namespace

std::optional<std::string_view> program_platform(std::string_view head) {
    if (head.size() > program_head_size) head = head.substr(0, program_head_size);
    if (is_windows_x64_program(head)) return windows_x64;
    if (is_linux_x64_program(head)) return linux_x64;
    return std::nullopt;
}

std::optional<std::string> release_target_refusal(const Manifest& manifest, std::string_view product,
                                                  std::string_view platform, std::string_view channel) {
    const bool product_differs = manifest.product && *manifest.product != product;
    const bool platform_differs = manifest.platform && *manifest.platform != platform;
    const bool channel_differs = manifest.channel && *manifest.channel != channel;
    if (!product_differs && !platform_differs && !channel_differs) return std::nullopt;
    std::string target;
    // Lists each member the manifest states, not just those that differ; an absent one restricts
    // nothing and is left out.
    for (const std::optional<std::string>* member :
         {&manifest.product, &manifest.platform, &manifest.channel})
        if (*member) target += (target.empty() ? "" : " ") + **member;
    return "this release is for " + target + ", not for this launcher";
}

}  // namespace quenwold
