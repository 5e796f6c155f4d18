#include <cstdint>

#include "quenwold/platform.hpp"

namespace quenwold::platform {
namespace {

// The length of the valid UTF-8 sequence at bytes[i], or, when there is none,
// the negated length of its maximal invalid subpart (at least 1): a truncated
// sequence is one fault, and a byte that does not fit may start the next one.
std::ptrdiff_t sequence_at(std::string_view bytes, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    if (lead < 0x80) return 1;
    // The length, and the allowed range of the second byte, which rules out
    // overlong forms, surrogates and values past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    }
    if (length == 0) return -1;
    std::size_t end = i + 1;
    for (std::size_t k = 1; k < length; ++k) {
        if (end >= bytes.size() || at(end) < low || at(end) > high)
            return -static_cast<std::ptrdiff_t>(end - i);
        ++end;
        low = 0x80;
        high = 0xbf;
    }
    return static_cast<std::ptrdiff_t>(length);
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::ptrdiff_t n = sequence_at(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::ptrdiff_t n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xef\xbf\xbd";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

}  // namespace quenwold::platform
