#pragma once
// Bringing a release's game files onto disk and recording it as installed.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "quenwold/expected.hpp"
#include "quenwold/install/fetcher.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/install/update_error.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

class DownloadStop;

// Bytes of the needed files received so far in this installation, and their total.
using OnProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The release folder of a build: install root / "game" / build.
platform::Path release_folder(const platform::Path& install_root, std::string_view build);

// Whether a run may trust the record of verified files (verified.json)
// instead of hashing every file: for a studio with a big game, off unless the
// launcher is built with it. With it, when every file's size, modification
// and change times and identity match the record, no file is read; every
// file is hashed when one does not, and when the record is missing, damaged,
// of another build or its last full check is full_check_days old. Files are
// then flushed before the record names them.
struct VerifiedFilesPolicy {
    bool trust_record = false;
    unsigned full_check_days = 7;
    std::int64_t now = 0;  // seconds since 1970 UTC by the local clock
};

// Fetches every missing or wrong file of the release into its folder, then
// switches launcher.json to the build and prunes old release folders. A run
// that fails part-way leaves launcher.json alone; what it wrote stays, so the
// next run fetches only the rest.
// installed is the kept manifest of the installed release, when there is
// one: its files are copied wherever this release names their content, and
// when it is of the same build, what it named and this release does not is
// removed from the folder once every file is in place. A stop asked for while
// files are fetched ends the run so, failing with download_stopped_text.
// What a run that installed its release took from the disk rather than the network.
struct Installed {
    // Bytes of the release's game files: those in place or copied, what
    // earlier runs left, and the chunks found in the installed builds.
    std::uint64_t reused = 0;
};
Expected<Installed, UpdateError> install_release(const platform::Path& install_root, const Manifest& manifest,
                                                 Fetcher& fetcher, const OnProgress& on_progress,
                                                 const VerifiedFilesPolicy& policy = {},
                                                 const Manifest* installed = nullptr,
                                                 DownloadStop* stop = nullptr);

inline constexpr std::string_view download_stopped_text = "the download was stopped";

// The entries of manifest.game that must be fetched, in manifest order; they
// point into the manifest. The files are hashed on every core.
std::vector<const FileEntry*> files_to_fetch(const platform::Path& release_folder, const Manifest& manifest);
// The same with at most this many hashing threads, the calling one included
// (0 counts as 1).
std::vector<const FileEntry*> files_to_fetch(const platform::Path& release_folder, const Manifest& manifest,
                                             unsigned threads);

// Whether the installed copy is unreadable or has another SHA-256. Only the
// content counts, never its length or dates.
bool needs_fetch(const platform::Path& release_folder, const FileEntry& entry);

// Removes every folder under "game" that launcher.json names neither as
// current nor as previous. Whatever cannot be removed stays; nothing is
// removed while launcher.json is there but cannot be read.
void prune_builds(const platform::Path& install_root);

}  // namespace quenwold
