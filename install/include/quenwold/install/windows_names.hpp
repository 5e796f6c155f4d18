#pragma once
// Release paths as Windows compares names: two spellings that differ in the
// case of ASCII letters, in '/' against '\', or in trailing dots and spaces
// name one file there, whichever system the release was packed on.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quenwold/install/manifest.hpp"

namespace quenwold {

// A relative release path as Windows compares names: ASCII letters in lower
// case, '\' as '/', the trailing dots and spaces of each component dropped.
std::string windows_name_key(std::string_view path);

// The first two entries of the release (the launcher, then the game files in
// order) that name one file as Windows compares names and have different
// SHA-256 values; the later one second. Entries with the same content may
// share a name: whichever is written, the file is right.
std::optional<std::pair<const FileEntry*, const FileEntry*>> one_file_named_twice(const Manifest& manifest);

}  // namespace quenwold
