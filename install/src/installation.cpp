#include "quenwold/install/installation.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chunked.hpp"
#include "plan.hpp"
#include "quenwold/install/download_stop.hpp"
#include "quenwold/install/dropped_files.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/log.hpp"
#include "quenwold/install/state.hpp"
#include "shared_content.hpp"
#include "sink.hpp"

namespace quenwold {

platform::Path release_folder(const platform::Path& install_root, std::string_view build) {
    return install_root / game_folder_name / platform::path_from_utf8(build);
}

bool needs_fetch(const platform::Path& release_folder, const FileEntry& entry) {
    // Hashed in pieces: a game file may be larger than the memory we can spare.
    auto installed = sha256_file_hex(release_folder / platform::path_from_utf8(entry.path));
    return !installed || *installed != entry.sha256;
}

std::vector<const FileEntry*> files_to_fetch(const platform::Path& release_folder, const Manifest& manifest) {
    return files_to_fetch(release_folder, manifest, cores_for(total_size(manifest.game)));
}

std::vector<const FileEntry*> files_to_fetch(const platform::Path& release_folder, const Manifest& manifest,
                                             unsigned threads) {
    return hash_every_file(release_folder, manifest, threads, std::nullopt).needed;
}

namespace {

// Whether the release folder, or a folder of its files, holds a name that
// ends as a partial, its record or the partial list do. A run that ended
// leaves none; one listing of each folder then spares two looks at names for
// every file in place, each a search of its folder for a name not there.
bool holds_partial_names(const platform::Path& folder, const Manifest& manifest) {
    std::unordered_set<std::string_view> seen{std::string_view()};
    std::vector<std::string_view> folders{std::string_view()};
    for (const FileEntry& entry : manifest.game) {
        const std::string_view path = entry.path;
        if (const auto slash = path.find_last_of("/\\"); slash != std::string_view::npos)
            if (seen.insert(path.substr(0, slash)).second) folders.push_back(path.substr(0, slash));
    }
    // Listed on every core: a big release has thousands of folders.
    std::vector<std::size_t> order(folders.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::atomic<bool> found{false};
    on_every_core(order, cores_for(total_size(manifest.game)), [&](std::size_t i) {
        if (found.load(std::memory_order_relaxed)) return;
        const std::string_view name = folders[i];
        auto names = platform::list_dir(name.empty() ? folder : folder / platform::path_from_utf8(name));
        if (!names) return;
        for (const std::string& held : *names)
            if (held.ends_with(".part") || held.ends_with(".sha256")) found = true;
    });
    return found;
}

// Records the files found whole, each once its data is on the disk and its
// stamp still the one it was found with. A record that cannot be written
// costs the next start a full check, nothing more.
void record_verified_files(const platform::Path& install_root, const platform::Path& folder,
                           const Manifest& manifest, const Checked& checked,
                           const std::optional<VerifiedRecord>& old, std::int64_t now) {
    const std::vector<const FileEntry*> entries = entry_pointers(manifest);
    std::vector<char> keep(entries.size(), 0);
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // What the record vouched for was on the disk when it was written.
    if (!checked.by_record) {
        on_every_core(order, cores_for(total_size(manifest.game)), [&](std::size_t i) {
            if (!checked.stamps[i]) return;
            const platform::Path file = folder / platform::path_from_utf8(entries[i]->path);
            if (!platform::flush_file(file)) return;
            auto stamp = platform::file_stamp(file);
            keep[i] = stamp && *stamp == *checked.stamps[i];
        });
    }
    VerifiedRecord record{manifest.build, checked.by_record ? old->full_check : now, {}};
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (checked.by_record || keep[i])
            record.files.push_back({entries[i]->path, entries[i]->sha256, *checked.stamps[i]});
    if (auto saved = save_verified_record(install_root, record); !saved) log_line(saved.error());
}

}  // namespace

Expected<Installed, UpdateError> install_release(const platform::Path& install_root, const Manifest& manifest,
                                                 Fetcher& fetcher, const OnProgress& on_progress,
                                                 const VerifiedFilesPolicy& policy, const Manifest* installed,
                                                 DownloadStop* stop) {
    const platform::Path folder = release_folder(install_root, manifest.build);
    // With every file in place there are no partials to name unless a
    // folder holds something that may be one; looked for while the files are
    // checked, which an up-to-date start of a large release waits for anyway.
    bool partial_names_held = false;
    std::exception_ptr listing_failure;
    std::jthread listing;
    if (manifest.game.size() >= 10'000 && platform::exists(folder)) {
        try {
            listing = std::jthread([&] {
                try {
                    partial_names_held = holds_partial_names(folder, manifest);
                } catch (...) {
                    listing_failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
        }
    }
    std::optional<VerifiedRecord> record;
    Checked checked = check_release(install_root, folder, manifest, policy, record);
    const std::vector<const FileEntry*>& needed = checked.needed;
    bool any_partials = !needed.empty();
    if (listing.joinable()) {
        listing.join();
        if (listing_failure) std::rethrow_exception(listing_failure);
        any_partials = any_partials || partial_names_held;
    } else if (!any_partials) {
        any_partials = holds_partial_names(folder, manifest);
    }
    std::vector<PartialName> partials;
    if (any_partials) {
        partials = partial_names(folder, manifest.game);
        // Naming them held every name of the release a while; the slots come next.
        platform::release_free_memory();
    }
    std::uint64_t brought = 0;

    // A kill between putting a file in place and dropping its record leaves
    // the record behind; a file in place needs neither.
    for (std::size_t i = 0, n = 0; any_partials && i < manifest.game.size(); ++i) {
        if (n < needed.size() && needed[n] == &manifest.game[i]) {
            ++n;
            continue;
        }
        const PartialFile partial = partials[i].file();
        if (platform::exists(partial.record) || platform::exists(partial.path)) remove_partial(partial);
    }
    const platform::Path list = any_partials ? partial_list_path(folder, manifest.game) : platform::Path();
    if (needed.empty() && any_partials && platform::exists(list)) remove_partial_list(list);
    if (!needed.empty()) {
        // Ends after the writers have drained and closed every file.
        DownloadUnderWay under_way(stop);
        // Declared first so that the writers outlive every file they hold.
        FileWriters writers(std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1));
        // Stamped at once, so that no later change can pass for the content put there.
        auto on_commit = [&](const FileEntry& entry) {
            if (!policy.trust_record) return;
            auto stamp = platform::file_stamp(folder / platform::path_from_utf8(entry.path));
            if (stamp)
                checked.stamps[static_cast<std::size_t>(&entry - manifest.game.data())] = std::move(*stamp);
        };
        const std::vector<platform::Path> installed_folders = installed_builds(install_root, manifest);
        std::vector<ReleaseDownloads::Slot> slots =
            prepare_slots(folder, manifest, partials, needed, installed_folders,
                          known_contents(install_root, folder, manifest, needed, installed),
                          read_partial_list(list, folder));
        std::vector<PartialName>().swap(partials);  // the slots hold what of them is needed
        list_small_partials(list, folder, slots);
        std::uint64_t to_fetch = 0, whole_bytes = 0;
        for (const ReleaseDownloads::Slot& s : slots) {
            if (s.complete) continue;
            const std::uint64_t rest = s.entry->size - std::min(s.received, s.entry->size);
            to_fetch += rest;
            if (!s.entry->chunks) whole_bytes += rest;
        }
        if (auto room = check_disk_space(folder, to_fetch); !room) return unexpected(room.error());
        auto stopped = [] {
            // Logged before the stop is over: the process may end right after.
            log_line("download stopped: what arrived is kept for the next start");
            return unexpected(UpdateError{UpdateError::Message{std::string(download_stopped_text)}});
        };
        // The chunked files first, then the whole ones, in one rising progress.
        const ChunkedRun chunked =
            assemble_chunked(slots, folder, installed_folders, fetcher, on_progress, whole_bytes, stop);
        if (chunked.stopped) return stopped();
        const OnProgress whole_progress = [&](std::uint64_t done, std::uint64_t total) {
            on_progress(chunked.counted + done, chunked.counted + total);
        };
        ReleaseDownloads downloads(std::move(slots), writers, whole_progress, on_commit);
        StoppableDownloads stoppable(downloads, stop);
        if (downloads.wanted() > 0) fetcher.fetch_each(stoppable);
        // Stopped, the list keeps what arrived, and the writers drain as the
        // downloads end: a record for each partial would cost more than the
        // wait a closed window may have.
        if (stoppable.stopped()) return stopped();
        brought = chunked.brought + downloads.brought();
        if (auto failure = downloads.failure()) {
            downloads.tie_leftovers();
            remove_partial_list(list);
            return unexpected(std::move(*failure));
        }
        remove_partial_list(list);
    }

    if (installed && installed != &manifest && installed->build == manifest.build &&
        installed->game != manifest.game)
        remove_dropped_files(folder, *installed, manifest);

    // The build becomes the installed one only now, with every file in place.
    auto old = read_state(install_root);
    if (!old) return unexpected(UpdateError{UpdateError::Message{std::move(old).error()}});
    if (old->current != manifest.build) {
        if (auto saved = save_state(install_root, State{manifest.build, old->current}); !saved)
            return unexpected(UpdateError{UpdateError::Message{saved.error()}});
    }
    prune_builds(install_root);
    (void)platform::remove_tree(chunk_stage_folder(install_root));
    if (policy.trust_record)
        record_verified_files(install_root, folder, manifest, checked, record, policy.now);
    const std::uint64_t release_bytes = total_size(manifest.game);
    return Installed{release_bytes - std::min(brought, release_bytes)};
}

void prune_builds(const platform::Path& install_root) {
    const auto state = read_state(install_root);
    if (!state) return;
    const platform::Path game = install_root / game_folder_name;
    auto names = platform::list_dir(game);
    if (!names) return;
    // Compared as the file system compares names too: on Windows the folder
    // "A" is build "a"'s, and removing it would remove the installed build.
    std::vector<platform::Path> kept;
    for (const auto& build : {state->current, state->previous})
        if (build) kept.push_back(game / platform::path_from_utf8(*build));
    for (const std::string& name : *names) {
        if (name == state->current || name == state->previous) continue;
        const platform::Path entry = game / platform::path_from_utf8(name);
        if (std::any_of(kept.begin(), kept.end(),
                        [&](const auto& k) { return platform::same_entry(entry, k); }))
            continue;
        // A plain file or a folder in use fails here and simply stays.
        (void)platform::remove_tree(entry);
    }
}

}  // namespace quenwold
