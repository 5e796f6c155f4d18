#pragma once
// Text helpers of the publisher: what goes into a manifest must be UTF-8, and
// the signature body is read the way the launcher reads it.

#include <filesystem>
#include <string>
#include <string_view>

namespace quenwold::publish {

bool is_utf8(std::string_view bytes);

// Text from bytes, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Bytes as lowercase hexadecimal digits, high nibble first.
std::string to_hex(std::string_view bytes);

// One component of a path as UTF-8 (on POSIX the name's bytes as they are).
std::string utf8_name(const std::filesystem::path& piece);

}  // namespace quenwold::publish
