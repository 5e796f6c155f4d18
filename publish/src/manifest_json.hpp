#pragma once

#include <string>

#include "quenwold/install/manifest.hpp"

namespace quenwold::publish {

// manifest.json for a release: UTF-8, one member per line, the fields in
// declaration order (product, platform, serial and expires, when present,
// right after build), one line per file, ending with a line feed. The texts
// must already be valid UTF-8.
std::string manifest_json(const Manifest& manifest);

}  // namespace quenwold::publish
