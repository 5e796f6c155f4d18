#pragma once
// What the launcher would conclude about a folder that an update server serves.

#include <string>
#include <string_view>
#include <vector>

#include "quenwold/platform.hpp"

namespace quenwold::publish {

struct CheckReport {
    // The launcher's verdict first ("release {} (build {})" or its status
    // text), then one line per object that is missing or has other content.
    std::vector<std::string> lines;
    bool ok = false;  // the manifest verifies and every object is right
};

CheckReport check_release(const platform::Path& out_dir, std::string_view key_hex);

}  // namespace quenwold::publish
