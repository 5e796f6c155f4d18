#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quenwold/platform.hpp"

namespace quenwold {

// SHA-256 as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The same over a file's content, read in pieces; nothing when it cannot be read.
std::optional<std::string> sha256_file_hex(const platform::Path& file);

}  // namespace quenwold
