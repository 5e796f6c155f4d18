#include "plan.hpp"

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
#include <vector>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/log.hpp"
#include "quenwold/install/state.hpp"
#include "shared_content.hpp"

namespace quenwold {

// Threads for work over this many bytes: every core for a big release, fewer
// for a small one, where starting and ending threads (each end flushes the
// TLB of every core the process runs on) costs more than it saves.
unsigned cores_for(std::uint64_t bytes) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    constexpr std::uint64_t bytes_per_thread = std::uint64_t{32} << 20;
    return static_cast<unsigned>(std::min<std::uint64_t>(cores, 1 + bytes / bytes_per_thread));
}

std::uint64_t total_size(const std::vector<FileEntry>& entries) {
    std::uint64_t bytes = 0;
    for (const FileEntry& e : entries) bytes += e.size;
    return bytes;
}

// Runs work(i) for every i in order on up to `threads` threads, the calling
// one included (0 counts as 1). A helper that cannot be started leaves its
// share to the others; the first exception is rethrown once all have ended.
void on_every_core(const std::vector<std::size_t>& order, unsigned threads,
                   const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto take_work = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < order.size();)
                work(order[i]);
        } catch (...) {
            next = order.size();
            std::lock_guard guard(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    const std::size_t workers = std::min<std::size_t>(std::max(threads, 1u), order.size());
    std::vector<std::thread> helpers;
    helpers.reserve(workers);
    for (std::size_t n = 1; n < workers; ++n) {
        try {
            helpers.emplace_back(take_work);
        } catch (const std::system_error&) {
            break;
        }
    }
    take_work();
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

namespace {

// A file is hashed by one thread from start to end (SHA-256 cannot be split);
// the large ones go first, largest first, so that no big file is left to
// finish alone. The small ones follow in manifest order, folder by folder:
// any of them is done in a moment, and sorting hundreds of thousands of them
// would cost more than it could save. The manifest's sizes only order the work.
std::vector<std::size_t> largest_first(const std::vector<const FileEntry*>& entries) {
    constexpr std::uint64_t large = std::uint64_t{1} << 20;
    std::vector<std::size_t> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i]->size >= large) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a]->size > entries[b]->size; });
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i]->size < large) order.push_back(i);
    return order;
}

// A file's hash and length, read in pieces; nothing when it cannot be read.
std::optional<std::pair<Sha256, std::uint64_t>> hash_with_length(const platform::Path& file) {
    Sha256 hash;
    std::uint64_t length = 0;
    auto read = platform::read_file_pieces(file, std::size_t{1} << 18, [&](std::span<const char> piece) {
        hash.update(piece);
        length += piece.size();
    });
    if (!read) return std::nullopt;
    return std::pair{std::move(hash), length};
}

// The partial and its record, leaving the usual name alone.
PartialFile without_older(const PartialName& name) {
    PartialFile file = name.file();
    file.older.reset();
    return file;
}

// Copies a file of an installed build as the partial file of an entry, and
// keeps it only when the copy itself has the entry's hash. Either way no
// record of its own is left.
bool reuse(ReleaseDownloads::Slot& s, const platform::Path& source) {
    if (copy_into_partial(s.partial, s.entry->sha256, source, s.names) &&
        sha256_file_hex(s.partial.path) == s.entry->sha256) {
        s.names = PartialNames::unknown;
        s.no_record = true;
        return true;
    }
    s.names = remove_partial(without_older(s.partial)) ? PartialNames::free : PartialNames::unknown;
    return false;
}

}  // namespace

// The slots of the needed files, each made whole from what is on this
// machine where it can be, in this order:
// - a partial file tied to its content and already whole (a run that failed
//   on an earlier file left it);
// - the file at the same path in an installed build's folder, or any file of
//   those folders hashed on the way with the same content: copied, never linked;
// - a partial file tied to its content but short: continued from its end.
// Any other partial of a needed file is removed. known (known_contents)
// names more files by their content. Content that several needed entries
// share is fetched for the first only, and copied from it once in place.
std::vector<ReleaseDownloads::Slot> prepare_slots(const platform::Path& folder, const Manifest& manifest,
                                                  std::vector<PartialName>& partials,
                                                  const std::vector<const FileEntry*>& needed,
                                                  const std::vector<platform::Path>& installed,
                                                  std::map<std::string, platform::Path> known,
                                                  const PartialList& listed) {
    std::vector<ReleaseDownloads::Slot> slots;
    slots.reserve(needed.size());
    for (const FileEntry* entry : needed) {
        const auto at = static_cast<std::size_t>(entry - manifest.game.data());
        ReleaseDownloads::Slot& s = slots.emplace_back();
        s.entry = entry;
        s.partial = std::move(partials[at]);
        s.target = SlotTarget{&folder, entry};
        // No file has a hash of another form; it fails in its place, unasked.
        if (!is_sha256_text(entry->sha256)) s.failure = file_error(*entry, hash_differs_reason);
    }
    // A build folder that is not there yet holds nothing of an earlier run:
    // its folders are made once here, and no name in them is looked at (under
    // Wine each look is a trip to its server, at a missing name a scan of the
    // folder).
    if (!platform::exists(folder)) {
        std::map<platform::Path, bool> made;  // a folder, and whether it could be made
        for (ReleaseDownloads::Slot& s : slots) {
            if (s.failure) continue;
            const platform::Path parent = platform::Path(s.partial.path).parent_path();
            auto [at, first] = made.emplace(parent, false);
            if (first) at->second = platform::create_dirs(parent).has_value();
            if (at->second) s.names = PartialNames::ready;
        }
    }
    std::vector<char> whole(slots.size(), 0);
    std::mutex seen_lock;
    std::map<std::string, platform::Path> seen = std::move(known);  // content hash -> a file of it
    std::uint64_t needed_bytes = 0;
    for (const FileEntry* entry : needed) needed_bytes += entry->size;
    on_every_core(largest_first(needed), cores_for(needed_bytes), [&](std::size_t i) {
        ReleaseDownloads::Slot& s = slots[i];
        if (s.failure) return;
        const bool ready = s.names == PartialNames::ready;
        if (!ready && s.partial.older) remove_partial(PartialFile{*s.partial.older, {}, {}});
        if (!ready && partial_is_for(s.partial, s.entry->sha256, listed, s.names)) {
            if (auto held = hash_with_length(s.partial.path)) {
                if (held->first.hex() == s.entry->sha256) {
                    whole[i] = 1;
                    return;
                }
                if (held->second > 0) {
                    s.received = held->second;
                    s.held_hash = std::move(held->first);
                }
            }
        }
        for (const platform::Path& build : installed) {
            const platform::Path candidate = build / platform::path_from_utf8(s.entry->path);
            bool vouched = false;
            {
                std::lock_guard guard(seen_lock);
                auto known_at = seen.find(s.entry->sha256);
                vouched = known_at != seen.end() && known_at->second == candidate;
            }
            // Where the installed build's manifest (or a hash of this run)
            // names this content at this path, the copy's own hash is check
            // enough, and the file is read once, by the copy, not twice.
            if (vouched) {
                if (reuse(s, candidate)) {
                    whole[i] = 1;
                    return;
                }
                s.received = 0;
                s.held_hash.reset();
            }
            // A file of chunks is cut again where it was, which finds this
            // content too; hashing it whole first would be the same work once more.
            if (s.entry->chunks) continue;
            auto hash = sha256_file_hex(candidate);
            if (!hash) continue;
            {
                std::lock_guard guard(seen_lock);
                seen.emplace(*hash, candidate);
            }
            if (*hash == s.entry->sha256) {
                if (reuse(s, candidate)) {
                    whole[i] = 1;
                    return;
                }
                s.received = 0;  // the copy took the partial's place
                s.held_hash.reset();
            }
        }
        if (!s.held_hash && s.names != PartialNames::ready)
            s.names = remove_partial(without_older(s.partial), s.names) ? PartialNames::free
                                                                        : PartialNames::unknown;
    });
    // Content that moved to another path, or that two entries share.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        ReleaseDownloads::Slot& s = slots[i];
        if (whole[i] || s.held_hash || s.failure) continue;
        if (auto found = seen.find(s.entry->sha256); found != seen.end() && reuse(s, found->second))
            whole[i] = 1;
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].complete = whole[i] != 0;
        if (slots[i].complete) {
            slots[i].received = 0;
            slots[i].held_hash.reset();
        }
    }
    share_content(slots);
    return slots;
}

void list_small_partials(const platform::Path& list, const platform::Path& folder,
                         const std::vector<ReleaseDownloads::Slot>& slots) {
    std::vector<ListedPartial> listed;
    listed.reserve(slots.size());
    for (const ReleaseDownloads::Slot& s : slots)
        if (!s.failure && s.entry->size < record_from_bytes) listed.push_back({&s.partial, s.entry->sha256});
    if (auto written = write_partial_list(list, folder, listed); !written)
        log_line(platform::display(list) + ": " + written.error());
}

// The folders of the builds launcher.json names, other than the one being
// installed: where the bytes of unchanged files already are.
std::vector<platform::Path> installed_builds(const platform::Path& install_root, const Manifest& manifest) {
    const State state = load_state(install_root);
    std::vector<platform::Path> folders;
    for (const auto& build : {state.current, state.previous})
        if (build && *build != manifest.build &&
            (folders.empty() || folders.front() != release_folder(install_root, *build)))
            folders.push_back(release_folder(install_root, *build));
    return folders;
}

// Fails at once when the files cannot fit, instead of after hours of download.
// A volume whose free space cannot be read is not refused.
Expected<void, UpdateError> check_disk_space(const platform::Path& folder, std::uint64_t needed) {
    platform::Path existing = folder;
    while (!platform::exists(existing) && existing.has_parent_path() && existing.parent_path() != existing)
        existing = existing.parent_path();
    auto free = platform::free_space(existing.empty() ? platform::Path(".") : existing);
    if (!free || needed <= *free) return {};
    auto megabytes = [](std::uint64_t bytes) {
        return std::to_string(bytes / 1'000'000 + (bytes % 1'000'000 != 0));
    };
    return unexpected(UpdateError{UpdateError::Message{"not enough disk space: " + megabytes(needed) +
                                                       " MB needed, " + megabytes(*free) + " MB free"}});
}

namespace {

// A file changed this recently may change again within the same tick of the
// file system's clock without its stamp showing it, so it is not recorded.
constexpr std::int64_t settle_seconds = 2;

}  // namespace

std::vector<const FileEntry*> entry_pointers(const Manifest& manifest) {
    std::vector<const FileEntry*> entries;
    entries.reserve(manifest.game.size());
    for (const FileEntry& entry : manifest.game) entries.push_back(&entry);
    return entries;
}

// Hashes every file; with stamp_since, also keeps the stamp of each file found
// whole that did not move while it was read and last changed before that
// time (seconds since 1970).
Checked hash_every_file(const platform::Path& release_folder, const Manifest& manifest, unsigned threads,
                        std::optional<std::int64_t> stamp_since) {
    const std::vector<const FileEntry*> entries = entry_pointers(manifest);
    std::vector<char> needed(entries.size(), 0);  // one element per thread at a time, so no vector<bool>
    Checked checked;
    // Only a run that keeps the record of verified files keeps stamps.
    if (stamp_since) checked.stamps.resize(entries.size());
    // A first install: no file can be read, so none is tried.
    if (!platform::exists(release_folder)) {
        checked.needed = entries;
        return checked;
    }
    // Each file found from the folder, not walked to from the root again.
    auto opened = platform::OpenFolder::open(release_folder);
    if (!opened) {
        checked.needed = entries;
        return checked;
    }
    const platform::OpenFolder& folder = *opened;
    // Small files are taken many at a time: one by one, the counter every
    // thread takes work from, and flags side by side in one cache line, cost
    // more than hashing a small file.
    const std::vector<std::size_t> order = largest_first(entries);
    constexpr std::uint64_t large = std::uint64_t{1} << 20;
    constexpr std::size_t batch = 64;
    std::vector<std::size_t> batches;  // where each one starts in order
    for (std::size_t k = 0; k < order.size(); k += entries[order[k]]->size >= large ? 1 : batch)
        batches.push_back(k);
    std::vector<std::size_t> batch_order(batches.size());
    std::iota(batch_order.begin(), batch_order.end(), std::size_t{0});
    auto check_one = [&](std::size_t i) {
        if (!stamp_since) {
            needed[i] = !file_has_sha256(folder, entries[i]->path, entries[i]->sha256);
            return;
        }
        const platform::Path file = release_folder / platform::path_from_utf8(entries[i]->path);
        auto before = platform::file_stamp(file);
        auto hash = sha256_file_hex(file);
        needed[i] = !hash || *hash != entries[i]->sha256;
        if (needed[i] || !before) return;
        auto after = platform::file_stamp(file);
        const std::int64_t settled = (*stamp_since - settle_seconds) * 1'000'000'000;
        if (after && *after == *before && before->changed < settled) checked.stamps[i] = std::move(*before);
    };
    on_every_core(batch_order, threads, [&](std::size_t b) {
        const std::size_t end = b + 1 < batches.size() ? batches[b + 1] : order.size();
        for (std::size_t k = batches[b]; k < end; ++k) check_one(order[k]);
    });
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (needed[i]) checked.needed.push_back(entries[i]);
    return checked;
}

namespace {

// Every file by its stamp alone, as the record vouches for it; nothing when
// any one is missing from the record or differs from it.
std::optional<Checked> check_by_record(const platform::Path& release_folder, const Manifest& manifest,
                                       const VerifiedRecord& record) {
    std::unordered_map<std::string_view, const VerifiedFile*> recorded;
    for (const VerifiedFile& file : record.files) recorded.emplace(file.path, &file);
    const std::vector<const FileEntry*> entries = entry_pointers(manifest);
    std::vector<const VerifiedFile*> found(entries.size(), nullptr);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto at = recorded.find(entries[i]->path);
        if (at == recorded.end() || at->second->sha256 != entries[i]->sha256) return std::nullopt;
        found[i] = at->second;
    }
    std::atomic<bool> differs{false};
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Cold, each stamp waits for the disk; a few hundred files are worth a
    // thread that keeps another request in flight.
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 1 + entries.size() / 256));
    on_every_core(order, threads, [&](std::size_t i) {
        if (differs.load(std::memory_order_relaxed)) return;
        auto stamp = platform::file_stamp(release_folder / platform::path_from_utf8(entries[i]->path));
        if (!stamp || *stamp != found[i]->stamp) differs = true;
    });
    if (differs) return std::nullopt;
    Checked checked;
    checked.by_record = true;
    for (const VerifiedFile* file : found) checked.stamps.emplace_back(file->stamp);
    return checked;
}

// Why a record cannot spare the check its reading, or nothing when it may.
std::optional<std::string> record_unusable(const std::optional<VerifiedRecord>& record,
                                           const Manifest& manifest, const VerifiedFilesPolicy& policy) {
    if (!record) return "missing or damaged";
    if (record->build != manifest.build) return "it is of build " + record->build;
    const std::int64_t age = policy.now - record->full_check;
    if (age < 0) return "its last full check lies in the future";
    if (age >= std::int64_t{policy.full_check_days} * 86400)
        return "its last full check was " + std::to_string(age / 86400) + " days ago";
    return std::nullopt;
}

}  // namespace

// The check of a run: by the record where the policy and the record allow
// it, else every file hashed.
Checked check_release(const platform::Path& install_root, const platform::Path& folder,
                      const Manifest& manifest, const VerifiedFilesPolicy& policy,
                      std::optional<VerifiedRecord>& record) {
    const unsigned threads = cores_for(total_size(manifest.game));
    if (!policy.trust_record) return hash_every_file(folder, manifest, threads, std::nullopt);
    record = load_verified_record(install_root);
    std::optional<std::string> why = record_unusable(record, manifest, policy);
    if (!why) {
        if (auto checked = check_by_record(folder, manifest, *record)) {
            log_line("every game file matches " + std::string(verified_record_file_name) + "; none was read");
            return std::move(*checked);
        }
        why = "a file does not match it";
    }
    log_line("hashing every game file (" + std::string(verified_record_file_name) + ": " + *why + ")");
    return hash_every_file(folder, manifest, threads, policy.now);
}

}  // namespace quenwold
