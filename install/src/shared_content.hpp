#pragma once
// Content this machine holds already, found through the manifests rather
// than by reading files, and content that several entries of a release
// share, which comes over the network once.

#include <map>
#include <string>
#include <vector>

#include "quenwold/install/manifest.hpp"
#include "quenwold/platform.hpp"
#include "sink.hpp"

namespace quenwold {

// content hash -> where a file of it should be: the entries of manifest that
// are in place in folder (all but needed), then the files of the installed
// release as its kept manifest names them. Nothing is read here; a copy is
// checked when it is made.
std::map<std::string, platform::Path> known_contents(const platform::Path& install_root,
                                                     const platform::Path& folder, const Manifest& manifest,
                                                     const std::vector<const FileEntry*>& needed,
                                                     const Manifest* installed);

// Marks each slot that is not whole and whose content an earlier slot has as
// a copy of that one; what such a slot held goes.
void share_content(std::vector<ReleaseDownloads::Slot>& slots);

}  // namespace quenwold
