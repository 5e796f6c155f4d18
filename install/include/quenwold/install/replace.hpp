#pragma once
// Swapping the running launcher for the one the release names.

#include <variant>

#include "quenwold/expected.hpp"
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

// How the new launcher takes the running file's name.
enum class SwapForm {
    // The new file is renamed over the running one, so the name always holds
    // a launcher; the old bytes stay as launcher.old.exe, a second name of the
    // old file made first.
    one_rename,
    // Where a running program cannot be renamed over (Windows): the launcher's
    // own file name is recorded in launcher.swap, the running file moved aside
    // to launcher.old.exe and the new one moved into its place. Between the
    // moves the name holds nothing; the record lets a leftover put itself back
    // (recover_launcher_name).
    two_moves,
};
// The form this system needs.
SwapForm platform_swap_form();

// The fetched launcher is streamed into launcher.new.exe, then swapped in.
// A launcher running as launcher.new.exe or launcher.old.exe never replaces
// itself: it would write or move its own file. Every failure text names its
// file: "{path}: {system text}".
ReplaceOutcome replace_launcher(const platform::Path& executable, const Manifest& manifest, Fetcher& fetcher);
ReplaceOutcome replace_launcher(const platform::Path& executable, const Manifest& manifest, Fetcher& fetcher,
                                SwapForm form);

// After a swap in two moves was cut between them, nothing is left under the
// launcher's own name. When launcher.swap names a file that is missing, the
// running launcher (a leftover such as launcher.new.exe) moves itself there
// and returns its new path; a record whose file is there is dropped, and
// otherwise the path is returned as it is. A failed move says that the
// launcher must be reinstalled. Runs before replace_launcher, under the
// install's lock.
Expected<platform::Path, UpdateError> recover_launcher_name(const platform::Path& executable);

// Deletes the launcher.old.exe a replacement left beside the executable, once
// the process that ran it has let go of it: up to 20 attempts 100 ms apart.
// Never deletes the running file, and keeps launcher.old.exe while
// launcher.swap names a missing file, as it may be the only launcher left.
// Never fails; a file that stays is removed by a later start or replacement.
void remove_old_launcher(const platform::Path& executable);

}  // namespace quenwold
