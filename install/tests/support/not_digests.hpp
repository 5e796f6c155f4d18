#pragma once
// sha256 texts that are no digest. Each must fail its file as another hash
// would, and name nothing: no object on the server, no partial file.

#include <string>
#include <vector>

namespace quenwold::testing {

struct NotADigest {
    const char* what;
    std::string text;
};

inline std::vector<NotADigest> not_digests() {
    const std::string hex(64, 'a');
    auto with = [&](std::size_t at, char c) {
        std::string text = hex;
        text[at] = c;
        return text;
    };
    std::string accented;
    for (int i = 0; i < 32; ++i) accented += "\xc3\xa9";  // 64 bytes, 32 characters
    return {
        {"empty", ""},
        {"63 digits", hex.substr(1)},
        {"65 digits", hex + "a"},
        {"a letter past f", with(63, 'g')},
        // The first 16 characters would end a partial's name; the whole an object's URL.
        {"a climb out of the folder", "/../../../../../../../../../../../../../../../../../../../../..x"},
        {"a NUL inside", with(32, '\0')},
        {"a space first", with(0, ' ')},
        {"64 bytes outside ASCII", accented},
    };
}

}  // namespace quenwold::testing
