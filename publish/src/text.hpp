#pragma once
// Text helpers of the publisher.

#include <filesystem>
#include <string>
#include <string_view>

namespace quenwold::publish {

// Bytes as lowercase hexadecimal digits, high nibble first.
std::string to_hex(std::string_view bytes);

// One component of a path as UTF-8 (on POSIX the name's bytes as they are).
std::string utf8_name(const std::filesystem::path& piece);

}  // namespace quenwold::publish
