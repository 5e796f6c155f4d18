#pragma once

#include <string>
#include <string_view>

#include "quenwold/expected.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

// Writes bytes to the partial file beside the target, then moves it over the
// target in one step, so a reader sees the old content or the new, never a mix.
// Creates missing folders. The error names the target: "{path}: {system text}".
Expected<void, std::string> write_file_atomic(const platform::Path& target, std::string_view bytes);

// The same, without waiting for the disk: for a file whose loss or damage in
// a crash its reader detects and only pays for with work redone. Each wait
// is a journal commit, which after a large install costs milliseconds.
Expected<void, std::string> write_file_atomic_unflushed(const platform::Path& target, std::string_view bytes);

}  // namespace quenwold
