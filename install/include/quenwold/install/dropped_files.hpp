#pragma once
// What a release of the same build leaves behind in its folder: the files an
// earlier release of that build named and this one does not, and the partial
// files of entries that neither names. Nothing else in the folder is ever
// removed; a game's own settings and saves stay.

#include "quenwold/install/manifest.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

// Run once every file of release is in place in folder, which earlier (a
// release of the same build) filled before. Removes the files earlier named
// and release does not, with their partial files; then, in the folders that
// hold files of either, every partial file tied to its content by a record
// (and that record) that is not a file of release. A name that differs from one of release's only in case is kept
// where it is that very file (on Windows). Failures are left for a later run.
void remove_dropped_files(const platform::Path& folder, const Manifest& earlier, const Manifest& release);

}  // namespace quenwold
