#include "quenwold/install/installation.hpp"

#include <algorithm>
#include <atomic>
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
#include <utility>

#include "file_writers.hpp"
#include "quenwold/install/atomic.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/log.hpp"
#include "quenwold/install/partial.hpp"
#include "quenwold/install/state.hpp"
#include "quenwold/install/verified_record.hpp"

namespace quenwold {

platform::Path release_folder(const platform::Path& install_root, std::string_view build) {
    return install_root / game_folder_name / platform::path_from_utf8(build);
}

bool needs_fetch(const platform::Path& release_folder, const FileEntry& entry) {
    // Hashed in pieces: a game file may be larger than the memory we can spare.
    auto installed = sha256_file_hex(release_folder / platform::path_from_utf8(entry.path));
    return !installed || *installed != entry.sha256;
}

namespace {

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

}  // namespace

std::vector<const FileEntry*> files_to_fetch(const platform::Path& release_folder, const Manifest& manifest) {
    return files_to_fetch(release_folder, manifest, cores_for(total_size(manifest.game)));
}

namespace {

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

// A file is hashed by one thread from start to end (SHA-256 cannot be split);
// the largest go first so that no big file is left to finish alone. The
// manifest's sizes only order the work.
std::vector<std::size_t> largest_first(const std::vector<const FileEntry*>& entries) {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a]->size > entries[b]->size; });
    return order;
}

// A body may be longer than its manifest size says (the size only weighs the
// progress), but not by more than the size again, or 64 MiB for a small file.
std::uint64_t body_limit(const FileEntry& entry) {
    const std::uint64_t slack = std::max(entry.size, std::uint64_t{64} << 20);
    return entry.size > ~std::uint64_t{0} - slack ? ~std::uint64_t{0} : entry.size + slack;
}

// From this size on a partial file gets its record before its first byte, so
// that a crash or a kill leaves something to continue.
constexpr std::uint64_t record_from_bytes = std::uint64_t{1} << 20;

UpdateError file_error(const FileEntry& entry, std::string reason) {
    return UpdateError{UpdateError::File{entry.path, std::move(reason)}};
}

UpdateError write_error(const platform::Path& target, const std::string& system_text) {
    return UpdateError{UpdateError::Message{platform::display(target) + ": " + system_text}};
}

// The needed files of one run. Each is written to its partial file and hashed
// as it arrives, and put at its final name in manifest order only, so that a
// failed run leaves exactly the files before its first failure in place.
class ReleaseDownloads final : public Downloads {
public:
    struct Slot {
        const FileEntry* entry = nullptr;
        PartialFile partial;
        platform::Path target;
        bool complete = false;                    // whole, with the right hash, at its partial name
        std::unique_ptr<FileWriters::File> file;  // while it is being written
        std::uint64_t received = 0;               // bytes of the file at its partial name
        std::uint64_t counted = 0;                // its share of the progress
        std::optional<Sha256> held_hash;          // of what an earlier transfer left, to continue
        bool resumed = false;                     // the body continues bytes held before it
        bool refetched = false;                   // asked for whole once more after a resume went wrong
        bool tied = false;                        // its partial has its record
        PartialNames names{};                     // what the run knows of its partial's names
        std::optional<UpdateError> failure;
    };

    // on_commit is told of each file once it is at its final name.
    using OnCommit = std::function<void(const FileEntry&)>;

    ReleaseDownloads(std::vector<Slot> slots, FileWriters& writers, const OnProgress& on_progress,
                     OnCommit on_commit)
        : slots_(std::move(slots)),
          writers_(writers),
          on_progress_(on_progress),
          on_commit_(std::move(on_commit)) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            total_ += slots_[i].entry->size;
            if (slots_[i].failure) {
                first_failure_ = std::min(first_failure_, i);  // never asked for, never named
            } else if (slots_[i].complete) {
                count(slots_[i], slots_[i].entry->size);
            } else {
                count(slots_[i], std::min(slots_[i].received, slots_[i].entry->size));
                fetched_.push_back(i);
            }
        }
        commit_ready();
    }

    // Transfers dropped after a failure may still have bytes with the writers.
    ~ReleaseDownloads() override {
        for (Slot& s : slots_)
            if (s.file) writers_.drain(*s.file);
    }
    ReleaseDownloads(const ReleaseDownloads&) = delete;
    ReleaseDownloads& operator=(const ReleaseDownloads&) = delete;

    std::size_t count() const override { return fetched_.size(); }
    std::string name(std::size_t index) const override { return "files/" + slot(index).entry->sha256; }
    std::uint64_t resume_from(std::size_t index) const override { return slot(index).received; }

    void on_body_start(std::size_t index, std::uint64_t at) override {
        Slot& s = slot(index);
        if (s.failure) return;
        if (at > 0 && at == s.received) {
            s.resumed = true;
            if (!s.file && s.held_hash) resume(s);
            return;
        }
        // The whole file: what was held goes (its bytes counted once already).
        if (s.file) writers_.drain(*s.file);
        s.file.reset();
        if (s.received > 0) remove_partial(s.partial);
        s.received = 0;
        s.held_hash.reset();
        s.resumed = false;
    }

    bool on_piece(std::size_t index, std::span<const char> piece) override {
        Slot& s = slot(index);
        if (s.failure) return false;
        s.received += piece.size();
        if (s.received > body_limit(*s.entry)) {
            // A body far past its size is an attack on the disk; it is not the file.
            if (s.file) writers_.drain(*s.file);
            s.file.reset();
            remove_partial(s.partial);
            s.failure = file_error(*s.entry, hash_differs_reason);
            return false;
        }
        if (!s.file && !open(s)) return false;
        if (!writers_.write(*s.file, piece)) {
            writers_.drain(*s.file);
            fail_locally(s, *s.file->error);
            return false;
        }
        count(s, std::min(s.received, s.entry->size));
        on_progress_(done_, total_);
        return true;
    }

    bool on_end(std::size_t index, Expected<void, std::string> result) override {
        const std::size_t at = fetched_[index];
        Slot& s = slots_[at];
        if (s.file) writers_.drain(*s.file);
        if (s.failure) return fail(at);
        if (s.file && s.file->error) {
            fail_locally(s, *s.file->error);
            return fail(at);
        }
        if (!result) {
            // What arrived stays in the partial file for a later run to continue.
            s.file.reset();
            s.failure = file_error(*s.entry, std::move(result).error());
            return fail(at);
        }
        if (!s.file && !(s.held_hash ? resume(s) : open(s))) return fail(at);
        if (auto closed = s.file->out->close(); !closed) {
            fail_locally(s, closed.error());
            return fail(at);
        }
        const std::string hash = s.file->hash.hex();
        s.file.reset();
        // The hash alone decides; the manifest's size only weighs the progress.
        if (hash != s.entry->sha256) {
            remove_partial(s.partial);
            s.received = 0;
            // Bytes held from before may be what was wrong: the whole file once more.
            if (s.resumed && !s.refetched) {
                s.refetched = true;
                s.resumed = false;
                return true;
            }
            s.failure = file_error(*s.entry, hash_differs_reason);
            return fail(at);
        }
        s.complete = true;
        count(s, s.entry->size);
        on_progress_(done_, total_);
        commit_ready();
        return false;
    }

    std::size_t wanted() const override {
        return static_cast<std::size_t>(std::lower_bound(fetched_.begin(), fetched_.end(), first_failure_) -
                                        fetched_.begin());
    }

    // Ties the partials a failed run leaves behind to their content, so that
    // the next run puts the whole ones in place and continues the others.
    void tie_leftovers() {
        for (Slot& s : slots_) {
            if (s.file) writers_.drain(*s.file);
            s.file.reset();
            if (!s.complete && s.received == 0) continue;
            if (!s.tied && platform::exists(s.partial.path))
                s.tied = tie_partial(s.partial, s.entry->sha256).has_value();
        }
    }

    // What is still to come over the network, by the manifest's sizes.
    std::uint64_t bytes_to_fetch() const {
        std::uint64_t bytes = 0;
        for (const Slot& s : slots_)
            if (!s.complete) bytes += s.entry->size - std::min(s.received, s.entry->size);
        return bytes;
    }

    // The failure of the first failing file in manifest order, once every
    // transfer has ended.
    std::optional<UpdateError> failure() const {
        if (first_failure_ < slots_.size()) return slots_[first_failure_].failure;
        return std::nullopt;
    }

private:
    Slot& slot(std::size_t index) { return slots_[fetched_[index]]; }
    const Slot& slot(std::size_t index) const { return slots_[fetched_[index]]; }

    // Progress only rises: a file counts what it received, at most its size,
    // and its size once it is whole.
    void count(Slot& s, std::uint64_t share) {
        if (share <= s.counted) return;
        done_ += share - s.counted;
        s.counted = share;
    }

    // Continues the partial file an earlier transfer left, with the hash of its bytes.
    bool resume(Slot& s) {
        auto file = platform::NewFile::append_to(s.partial.path);
        if (!file) {
            fail_locally(s, file.error());
            return false;
        }
        s.file = std::make_unique<FileWriters::File>();
        s.file->out = std::move(*file);
        s.file->hash = std::move(*s.held_hash);
        s.held_hash.reset();
        return true;
    }

    bool open(Slot& s) {
        // Creating and dropping a record beside every small file would cost
        // more than fetching such a file again after a crash.
        s.tied = s.entry->size >= record_from_bytes;
        auto file =
            start_partial(s.partial, s.entry->sha256, s.tied, std::exchange(s.names, PartialNames::unknown));
        if (!file) {
            fail_locally(s, file.error());
            return false;
        }
        s.file = std::make_unique<FileWriters::File>();
        s.file->out = std::move(*file);
        return true;
    }

    // A local write error: the partial file goes, so a full disk is not kept full.
    void fail_locally(Slot& s, std::string system_text) {
        s.file.reset();
        remove_partial(s.partial);
        s.failure = write_error(s.target, system_text);
    }

    bool fail(std::size_t at) {
        if (slots_[at].failure) first_failure_ = std::min(first_failure_, at);
        return false;
    }

    void commit_ready() {
        while (next_commit_ < first_failure_ && next_commit_ < slots_.size() &&
               slots_[next_commit_].complete) {
            Slot& s = slots_[next_commit_];
            if (auto committed = commit_partial(s.partial, s.target, s.tied); !committed) {
                s.failure = UpdateError{UpdateError::Message{committed.error()}};
                first_failure_ = next_commit_;
                return;
            }
            on_commit_(*s.entry);
            ++next_commit_;
        }
    }

    std::vector<Slot> slots_;
    FileWriters& writers_;
    std::vector<std::size_t> fetched_;  // the slots to fetch, rising
    const OnProgress& on_progress_;
    OnCommit on_commit_;
    std::uint64_t done_ = 0, total_ = 0;
    std::size_t next_commit_ = 0;
    std::size_t first_failure_ = static_cast<std::size_t>(-1);
};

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

// Copies a file of an installed build as the partial file of an entry, and
// keeps it only when the copy itself has the entry's hash. Either way its
// record is gone.
bool reuse(ReleaseDownloads::Slot& s, const platform::Path& source) {
    s.tied = false;
    if (copy_into_partial(s.partial, s.entry->sha256, source, s.names) &&
        sha256_file_hex(s.partial.path) == s.entry->sha256) {
        s.names = PartialNames::unknown;
        return true;
    }
    s.names = remove_partial(PartialFile{s.partial.path, s.partial.record, {}}) ? PartialNames::free
                                                                                : PartialNames::unknown;
    return false;
}

// The slots of the needed files, each made whole from what is on this
// machine where it can be, in this order:
// - a partial file tied to its content and already whole (a run that failed
//   on an earlier file left it);
// - the file at the same path in an installed build's folder, or any file of
//   those folders hashed on the way with the same content: copied, never linked;
// - a partial file tied to its content but short: continued from its end.
// Any other partial of a needed file is removed.
std::vector<ReleaseDownloads::Slot> prepare_slots(const platform::Path& folder, const Manifest& manifest,
                                                  const std::vector<PartialFile>& partials,
                                                  const std::vector<const FileEntry*>& needed,
                                                  const std::vector<platform::Path>& installed) {
    std::vector<ReleaseDownloads::Slot> slots;
    slots.reserve(needed.size());
    for (const FileEntry* entry : needed) {
        const auto at = static_cast<std::size_t>(entry - manifest.game.data());
        ReleaseDownloads::Slot& s = slots.emplace_back();
        s.entry = entry;
        s.partial = partials[at];
        s.target = folder / platform::path_from_utf8(entry->path);
        // No file has a hash of another form; it fails in its place, unasked.
        if (!is_sha256_text(entry->sha256)) s.failure = file_error(*entry, hash_differs_reason);
    }
    std::vector<char> whole(slots.size(), 0);
    std::mutex seen_lock;
    std::map<std::string, platform::Path> seen;  // content hash -> a file of an installed build
    std::uint64_t needed_bytes = 0;
    for (const FileEntry* entry : needed) needed_bytes += entry->size;
    on_every_core(largest_first(needed), cores_for(needed_bytes), [&](std::size_t i) {
        ReleaseDownloads::Slot& s = slots[i];
        if (s.failure) return;
        if (s.partial.older) remove_partial(PartialFile{*s.partial.older, {}, {}});
        if (partial_is_for(s.partial, s.entry->sha256, s.names)) {
            s.tied = true;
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
        if (!s.held_hash) {
            s.tied = false;
            s.names = remove_partial(PartialFile{s.partial.path, s.partial.record, {}}, s.names)
                          ? PartialNames::free
                          : PartialNames::unknown;
        }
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
    return slots;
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

}  // namespace

namespace {

// What a check found.
struct Checked {
    std::vector<const FileEntry*> needed;
    // For each entry of manifest.game: the stamp of a file found whole, when
    // it may go into the record.
    std::vector<std::optional<platform::FileStamp>> stamps;
    bool by_record = false;  // every file matched the record, and none was read
};

// A file changed this recently may change again within the same tick of the
// file system's clock without its stamp showing it, so it is not recorded.
constexpr std::int64_t settle_seconds = 2;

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
    checked.stamps.resize(entries.size());
    on_every_core(largest_first(entries), threads, [&](std::size_t i) {
        if (!stamp_since) {
            needed[i] = needs_fetch(release_folder, *entries[i]);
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
    });
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (needed[i]) checked.needed.push_back(entries[i]);
    return checked;
}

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

std::vector<const FileEntry*> files_to_fetch(const platform::Path& release_folder, const Manifest& manifest,
                                             unsigned threads) {
    return hash_every_file(release_folder, manifest, threads, std::nullopt).needed;
}

namespace {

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

Expected<void, UpdateError> install_release(const platform::Path& install_root, const Manifest& manifest,
                                            Fetcher& fetcher, const OnProgress& on_progress,
                                            const VerifiedFilesPolicy& policy) {
    const platform::Path folder = release_folder(install_root, manifest.build);
    std::optional<VerifiedRecord> record;
    Checked checked = check_release(install_root, folder, manifest, policy, record);
    const std::vector<const FileEntry*>& needed = checked.needed;
    const std::vector<PartialFile> partials = partial_files(folder, manifest.game);

    // A kill between putting a file in place and dropping its record leaves
    // the record behind; a file in place needs neither.
    for (std::size_t i = 0, n = 0; i < manifest.game.size(); ++i) {
        if (n < needed.size() && needed[n] == &manifest.game[i]) {
            ++n;
            continue;
        }
        if (platform::exists(partials[i].record) || platform::exists(partials[i].path))
            remove_partial(partials[i]);
    }
    if (!needed.empty()) {
        // Declared first so that the writers outlive every file they hold.
        FileWriters writers(std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1));
        // Stamped at once, so that no later change can pass for the content put there.
        auto on_commit = [&](const FileEntry& entry) {
            if (!policy.trust_record) return;
            auto stamp = platform::file_stamp(folder / platform::path_from_utf8(entry.path));
            if (stamp)
                checked.stamps[static_cast<std::size_t>(&entry - manifest.game.data())] = std::move(*stamp);
        };
        ReleaseDownloads downloads(
            prepare_slots(folder, manifest, partials, needed, installed_builds(install_root, manifest)),
            writers, on_progress, on_commit);
        if (auto room = check_disk_space(folder, downloads.bytes_to_fetch()); !room)
            return unexpected(room.error());
        if (downloads.wanted() > 0) fetcher.fetch_each(downloads);
        if (auto failure = downloads.failure()) {
            downloads.tie_leftovers();
            return unexpected(std::move(*failure));
        }
    }

    // The build becomes the installed one only now, with every file in place.
    auto old = read_state(install_root);
    if (!old) return unexpected(UpdateError{UpdateError::Message{std::move(old).error()}});
    if (old->current != manifest.build) {
        if (auto saved = save_state(install_root, State{manifest.build, old->current}); !saved)
            return unexpected(UpdateError{UpdateError::Message{saved.error()}});
    }
    prune_builds(install_root);
    if (policy.trust_record)
        record_verified_files(install_root, folder, manifest, checked, record, policy.now);
    return {};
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
