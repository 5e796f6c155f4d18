/*
 * Turns raw bytes into hexadecimal text and path components into plain UTF-8 strings.
 */
#include "text.hpp"

namespace quenwold::publish {

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // A plain char may be signed, and a byte such as 0xaf would then give a negative index; as
        // unsigned it gives "af".
        auto b = static_cast<unsigned char>(ch);
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

std::string utf8_name(const std::filesystem::path& piece) {
    // u8string returns char8_t, which does not convert to std::string, so the units are copied one
    // by one.
    std::u8string s = piece.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace quenwold::publish
