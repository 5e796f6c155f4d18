#pragma once
// The per-file sink of an installation: each needed file is created as its
// partial or continues it, bounded by the body limit, written and hashed as it
// arrives, and put at its final name in manifest order. What to ask the
// network for, and when, is the scheduler's; this only says what arrived is.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_writers.hpp"
#include "quenwold/install/atomic.hpp"
#include "quenwold/install/fetcher.hpp"
#include "quenwold/install/installation.hpp"
#include "quenwold/install/partial.hpp"
#include "quenwold/install/update_error.hpp"

namespace quenwold {

// From this size on a partial file gets its record before its first byte, so
// that a crash or a kill leaves something to continue.
constexpr std::uint64_t record_from_bytes = std::uint64_t{1} << 20;

inline UpdateError file_error(const FileEntry& entry, std::string reason) {
    return UpdateError{UpdateError::File{entry.path, std::move(reason)}};
}

inline UpdateError write_error(const platform::Path& target, const std::string& system_text) {
    return UpdateError{UpdateError::Message{platform::display(target) + ": " + system_text}};
}

// Where a needed file goes: the release folder joined with its path, made
// only where it is used (the folder outlives the run's slots).
struct SlotTarget {
    const platform::Path* folder = nullptr;
    const FileEntry* entry = nullptr;
    operator platform::Path() const { return native_join(*folder, entry->path); }
};

// A slot's failure, held apart: nearly every slot has none, and an
// UpdateError in place would weigh on each slot of a release of many files.
class SlotFailure {
public:
    SlotFailure& operator=(UpdateError error) {
        error_ = std::make_unique<UpdateError>(std::move(error));
        return *this;
    }
    SlotFailure& operator=(const std::optional<UpdateError>& error) {
        error_ = error ? std::make_unique<UpdateError>(*error) : nullptr;
        return *this;
    }
    explicit operator bool() const { return error_ != nullptr; }
    const UpdateError& operator*() const { return *error_; }

private:
    std::unique_ptr<UpdateError> error_;
};

// The needed files of one run. Each is written to its partial file and hashed
// as it arrives, and put at its final name in manifest order only, so that a
// failed run leaves exactly the files before its first failure in place.
class ReleaseDownloads final : public Downloads {
public:
    struct Slot {
        const FileEntry* entry = nullptr;
        PartialName partial;
        SlotTarget target;
        bool complete = false;                    // whole, with the right hash, at its partial name
        std::unique_ptr<FileWriters::File> file;  // while it is being written
        std::uint64_t received = 0;               // bytes of the file at its partial name
        std::uint64_t share = 0;                  // of the progress: what the network is to bring
        std::uint64_t network = 0;                // bytes of it that came over the network in this run
        std::uint64_t counted = 0;                // of its share, reported
        std::optional<Sha256> held_hash;          // of what an earlier transfer left, to continue
        bool tied = false;                        // its partial has its record
        bool no_record = false;                   // the run cleared its record's name and wrote none
        PartialNames names{};                     // what the run knows of its partial's names
        // The slot of an earlier entry with the same content: this one is a
        // copy of that file once it is in place, and is never fetched.
        std::optional<std::size_t> copy_of;
        SlotFailure failure;
    };

    // on_commit is told of each file once it is at its final name.
    using OnCommit = std::function<void(const FileEntry&)>;

    ReleaseDownloads(std::vector<Slot> slots, FileWriters& writers, const OnProgress& on_progress,
                     OnCommit on_commit)
        : slots_(std::move(slots)),
          writers_(writers),
          on_progress_(on_progress),
          on_commit_(std::move(on_commit)) {
        // Progress counts only what comes over the network: files copied from
        // an installed build, or whole or partly held already, weigh nothing.
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            if (s.failure) {
                first_failure_ = std::min(first_failure_, i);  // never asked for, never named
            } else if (!s.complete && !s.copy_of) {
                s.share = s.entry->size - std::min(s.received, s.entry->size);
                total_ += s.share;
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
            if (!s.file && s.held_hash) resume(s);
            return;
        }
        // The whole file: what was held goes (its bytes counted once already).
        if (s.file) writers_.drain(*s.file);
        s.file.reset();
        if (s.received > 0) remove_partial(s.partial);
        s.received = 0;
        s.held_hash.reset();
    }

    bool on_piece(std::size_t index, std::span<const char> piece) override {
        Slot& s = slot(index);
        if (s.failure) return false;
        s.received += piece.size();
        s.network += piece.size();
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
        count(s, std::min(s.network, s.share));
        on_progress_(done_, total_);
        return true;
    }

    Verdict on_end(std::size_t index, Expected<void, std::string> result) override {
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
            return Verdict::wrong;
        }
        s.complete = true;
        count(s, s.share);
        on_progress_(done_, total_);
        commit_ready();
        return Verdict::taken;
    }

    void on_wrong_for_good(std::size_t index) override {
        slot(index).failure = file_error(*slot(index).entry, hash_differs_reason);
        fail(fetched_[index]);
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
            if (!s.tied && platform::exists(s.partial.path)) {
                s.tied = tie_partial(s.partial, s.entry->sha256).has_value();
                s.no_record = false;
            }
        }
    }

    // What is still to come over the network, by the manifest's sizes.
    // Bytes of the files that came over the network in this run.
    std::uint64_t brought() const {
        std::uint64_t bytes = 0;
        for (const Slot& s : slots_) bytes += std::min(s.network, s.entry->size);
        return bytes;
    }

    std::uint64_t bytes_to_fetch() const {
        std::uint64_t bytes = 0;
        for (const Slot& s : slots_)
            if (!s.complete) bytes += s.entry->size - std::min(s.received, s.entry->size);
        return bytes;
    }

    // The failure of the first failing file in manifest order, once every
    // transfer has ended.
    std::optional<UpdateError> failure() const {
        if (first_failure_ < slots_.size() && slots_[first_failure_].failure)
            return *slots_[first_failure_].failure;
        return std::nullopt;
    }

private:
    Slot& slot(std::size_t index) { return slots_[fetched_[index]]; }
    const Slot& slot(std::size_t index) const { return slots_[fetched_[index]]; }

    // Progress only rises: a file counts what the network brought, at most
    // its share, and its share once it is whole.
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
        s.no_record = !s.tied;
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

    Verdict fail(std::size_t at) {
        if (slots_[at].failure) first_failure_ = std::min(first_failure_, at);
        return Verdict::failed;
    }

    // A copy of the file an earlier entry already put in place, kept only
    // when the copy itself has the content.
    void copy_twin(Slot& s) {
        const platform::Path& source = slots_[*s.copy_of].target;
        if (auto copied = copy_into_partial(s.partial, s.entry->sha256, source,
                                            std::exchange(s.names, PartialNames::unknown));
            !copied) {
            remove_partial(s.partial);
            s.failure = write_error(s.target, copied.error());
        } else if (sha256_file_hex(s.partial.path) != s.entry->sha256) {
            remove_partial(s.partial);
            s.failure = file_error(*s.entry, hash_differs_reason);
        } else {
            s.no_record = true;
            s.complete = true;
        }
    }

    void commit_ready() {
        while (next_commit_ < first_failure_ && next_commit_ < slots_.size()) {
            Slot& s = slots_[next_commit_];
            if (!s.complete && s.copy_of && !s.failure) copy_twin(s);
            if (s.failure) {
                first_failure_ = next_commit_;
                return;
            }
            if (!s.complete) return;
            if (auto committed = commit_partial(s.partial, s.target, !s.no_record); !committed) {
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

}  // namespace quenwold
