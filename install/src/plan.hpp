#pragma once
// The plan of an installation, before any byte comes over the network: which
// files are needed (by their hash, or by the record of verified files), what
// partial files and installed builds already hold, and whether the rest fits
// on the disk.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quenwold/install/installation.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/install/partial.hpp"
#include "quenwold/install/verified_record.hpp"
#include "sink.hpp"

namespace quenwold {

// Threads for work over this many bytes.
unsigned cores_for(std::uint64_t bytes);
std::uint64_t total_size(const std::vector<FileEntry>& entries);

// Runs work(i) for every i in order on up to `threads` threads, the calling
// one included (0 counts as 1). The first exception is rethrown once all have ended.
void on_every_core(const std::vector<std::size_t>& order, unsigned threads,
                   const std::function<void(std::size_t)>& work);

// What a check found.
struct Checked {
    std::vector<const FileEntry*> needed;
    // For each entry of manifest.game: the stamp of a file found whole, when
    // it may go into the record; empty where no record is kept.
    std::vector<std::optional<platform::FileStamp>> stamps;
    bool by_record = false;  // every file matched the record, and none was read
};

// Pointers to the game entries of manifest, in its order.
std::vector<const FileEntry*> entry_pointers(const Manifest& manifest);

// Every file hashed; with stamp_since, also the stamps of those that may be recorded.
Checked hash_every_file(const platform::Path& release_folder, const Manifest& manifest, unsigned threads,
                        std::optional<std::int64_t> stamp_since);

// The check of a run: by the record where the policy and the record allow
// it, else every file hashed. record is what the record said, when read.
Checked check_release(const platform::Path& install_root, const platform::Path& folder,
                      const Manifest& manifest, const VerifiedFilesPolicy& policy,
                      std::optional<VerifiedRecord>& record);

// The slots of the needed files, each made whole from what is on this machine where it can be.
std::vector<ReleaseDownloads::Slot> prepare_slots(const platform::Path& folder, const Manifest& manifest,
                                                  std::vector<PartialName>& partials,
                                                  const std::vector<const FileEntry*>& needed,
                                                  const std::vector<platform::Path>& installed,
                                                  std::map<std::string, platform::Path> known,
                                                  const PartialList& listed);

// Ties, in one file, the partials of this run that get no record of their
// own, before any of them is written. One that cannot be written costs a
// crash its small partials, nothing more.
void list_small_partials(const platform::Path& list, const platform::Path& folder,
                         const std::vector<ReleaseDownloads::Slot>& slots);

// The folders of the installed builds other than the one being installed.
std::vector<platform::Path> installed_builds(const platform::Path& install_root, const Manifest& manifest);

// Fails when needed bytes do not fit on the volume of folder.
Expected<void, UpdateError> check_disk_space(const platform::Path& folder, std::uint64_t needed);

}  // namespace quenwold
