#pragma once
// Swapping the running launcher for the one the release names.

#include <variant>

#include "quenwold/install/fetcher.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/install/update_error.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

// The running file already is the release's launcher.
struct LauncherCurrent {
    bool operator==(const LauncherCurrent&) const = default;
};
// The new launcher is in place under the running file's own name; start it.
struct LauncherReplaced {
    platform::Path path;
    bool operator==(const LauncherReplaced&) const = default;
};
using ReplaceOutcome = std::variant<LauncherCurrent, LauncherReplaced, UpdateError>;

// A running executable can be renamed but not overwritten (on Windows), so
// the fetched launcher is written to launcher.new.exe, the running file is
// moved aside to launcher.old.exe and the new one moved into its place.
ReplaceOutcome replace_launcher(const platform::Path& executable, const Manifest& manifest, Fetcher& fetcher);

// Deletes the launcher.old.exe a replacement left beside the executable, once
// the process that ran it has let go of it: up to 20 attempts 100 ms apart.
// Never fails; a file that stays is removed by a later start or replacement.
void remove_old_launcher(const platform::Path& executable);

}  // namespace quenwold
