#pragma once
// What the launcher would conclude about a release: in the folder an update
// server serves, or as a live server serves it.

#include <string>
#include <string_view>
#include <vector>

#include "quenwold/install/fetcher.hpp"
#include "quenwold/platform.hpp"

namespace quenwold::publish {

struct CheckReport {
    // The launcher's verdict first ("release {} (build {})" or its status
    // text), then one line per object that is missing or has other content.
    std::vector<std::string> lines;
    // What the launcher accepts but a player would trip over.
    std::vector<std::string> warnings;
    bool ok = false;  // the manifest verifies and every object is right
};

// A game file cut into chunks is checked as a launcher that puts files
// together would: its chunk list and chunks. With whole_files its object in
// files/ too, which launchers that cannot do that fetch instead.
// manifest_folder: where the pair lies below out_dir ("linux-x64/live/"), the
// objects staying in out_dir's files/ and chunks/; empty: out_dir itself.
CheckReport check_release(const platform::Path& out_dir, std::string_view key_hex, bool whole_files,
                          std::string_view manifest_folder = "");

// The same through fetcher, which fetches by name relative to base_url (used
// in messages only), as the launcher's update run does.
CheckReport check_served_release(Fetcher& fetcher, std::string_view base_url, std::string_view key_hex,
                                 bool whole_files, std::string_view manifest_folder = "");

}  // namespace quenwold::publish
