#include "chunked.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plan.hpp"
#include "quenwold/install/chunk_list.hpp"
#include "quenwold/install/chunker.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/zstd.hpp"

namespace quenwold {

platform::Path chunk_stage_folder(const platform::Path& install_root) { return install_root / "chunks"; }

namespace {

// One object of chunks/: a chunk list or a chunk.
struct Object {
    std::string sha256;        // of its bytes once decompressed: its name
    std::uint64_t size = 0;    // once decompressed
    std::uint64_t stored = 0;  // the most bytes its body may bring
    std::size_t slot = 0;      // the first file that needs it, which fails with it
};

// Bodies of chunks/ held in memory while they arrive (each is small), then
// decompressed no further than their stated size and checked against their
// name before they are handed on. Calls for different objects may come at
// once from the fetcher's threads, so what is not an object's own is atomic,
// and so are take, hand and file_error to be.
class ObjectDownloads final : public Downloads {
public:
    // Takes the checked bytes of object index; an error fails its file.
    using Take = std::function<std::optional<UpdateError>(std::size_t index, std::string bytes)>;
    using FileError = std::function<UpdateError(const Object&, std::string reason)>;
    // Told the bytes counted so far: what came over the network, at most
    // each object's stored size. Called one at a time, never with less than before.
    using OnCounted = std::function<void(std::uint64_t)>;
    // Takes the body of object index as it came, to be checked elsewhere;
    // the transfer counts as taken.
    using Hand = std::function<void(std::size_t index, std::string body)>;

    ObjectDownloads(std::vector<Object> objects, Take take, FileError file_error, OnCounted on_counted,
                    Hand hand = nullptr)
        : objects_(std::move(objects)),
          take_(std::move(take)),
          file_error_(std::move(file_error)),
          on_counted_(std::move(on_counted)),
          hand_(std::move(hand)),
          held_(objects_.size()),
          network_(objects_.size(), 0),
          failures_(objects_.size()) {}

    std::size_t count() const override { return objects_.size(); }
    std::string name(std::size_t index) const override { return "chunks/" + objects_[index].sha256; }
    std::uint64_t resume_from(std::size_t index) const override { return held_[index].size(); }
    bool concurrent() const override { return true; }

    void on_body_start(std::size_t index, std::uint64_t at) override {
        if (at != held_[index].size()) held_[index].clear();
    }

    bool on_piece(std::size_t index, std::span<const char> piece) override {
        if (failures_[index]) return false;
        std::string& held = held_[index];
        const Object& o = objects_[index];
        if (held.size() + piece.size() > o.stored) {
            // More than its stated stored size: not the object, whatever it is.
            held.clear();
            held.shrink_to_fit();
            failures_[index] = file_error_(o, hash_differs_reason);
            return false;
        }
        // Room for the whole body at once, within reason, rather than growing it piece by piece.
        if (held.empty()) held.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(o.stored, 1 << 20)));
        held.append(piece.data(), piece.size());
        const std::uint64_t before = std::min(network_[index], o.stored);
        network_[index] += piece.size();
        const std::uint64_t added = std::min(network_[index], o.stored) - before;
        const std::uint64_t counted = counted_ += added;
        // Another thread telling the count tells it up to date soon enough.
        if (on_counted_ && counting_.try_lock()) {
            std::lock_guard held_lock(counting_, std::adopt_lock);
            if (counted > told_) on_counted_(told_ = counted);
        }
        return true;
    }

    Verdict on_end(std::size_t index, Expected<void, std::string> result) override {
        const Object& o = objects_[index];
        if (failures_[index]) return fail(index);
        if (!result) {
            failures_[index] = file_error_(o, std::move(result).error());
            return fail(index);
        }
        std::string frame = std::move(held_[index]);
        held_[index] = std::string();
        if (hand_) {
            hand_(index, std::move(frame));
            return Verdict::taken;
        }
        auto bytes = zstd_decompress(frame, static_cast<std::size_t>(o.size));
        if (!bytes || sha256_hex(*bytes) != o.sha256) return Verdict::wrong;
        if (auto failed = take_(index, std::move(*bytes))) {
            failures_[index] = std::move(*failed);
            return fail(index);
        }
        taken_ += o.size;
        return Verdict::taken;
    }

    void on_wrong_for_good(std::size_t index) override {
        failures_[index] = file_error_(objects_[index], hash_differs_reason);
        fail(index);
    }

    std::size_t wanted() const override { return first_failure_; }

    const Object& object(std::size_t index) const { return objects_[index]; }
    const std::optional<UpdateError>& failure(std::size_t index) const { return failures_[index]; }
    std::uint64_t counted() const { return counted_; }
    // Tells the count once the fetch has returned, where a thread skipped it.
    void tell_counted() {
        if (on_counted_ && counted_ > told_) on_counted_(told_ = counted_);
    }
    // Bytes of the objects taken, once decompressed.
    std::uint64_t taken() const { return taken_; }

private:
    Verdict fail(std::size_t index) {
        std::size_t first = first_failure_;
        while (index < first && !first_failure_.compare_exchange_weak(first, index)) {
        }
        return Verdict::failed;
    }

    std::vector<Object> objects_;
    Take take_;
    FileError file_error_;
    OnCounted on_counted_;
    Hand hand_;
    std::vector<std::string> held_;
    std::vector<std::uint64_t> network_;
    std::vector<std::optional<UpdateError>> failures_;
    std::atomic<std::uint64_t> counted_{0};
    std::mutex counting_;
    std::uint64_t told_ = 0;  // guarded by counting_
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::size_t> first_failure_{static_cast<std::size_t>(-1)};
};

// The longest list a file of this size can have: every chunk but its last
// holds at least the chunker's minimum. Past it, a list is an attack on memory.
std::uint64_t list_limit(std::uint64_t file_size) {
    return chunk_list_header_size + chunk_list_record_size * (file_size / chunk_params.min + 1);
}

// Jobs for helper threads while the network brings chunks. A job may add
// others; drain() runs what is left on the calling thread too, and returns
// once none is left.
class Helpers {
public:
    explicit Helpers(unsigned count) {
        try {
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(false); });
        } catch (const std::system_error&) {
            // Fewer helpers, or none: drain() does the rest.
        }
    }
    ~Helpers() {
        {
            std::lock_guard guard(lock_);
            closing_ = true;
            jobs_.clear();  // only where an exception left jobs undone
            urgent_.clear();
        }
        changed_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // weight: the bytes the job holds until it has run. While the queued
    // jobs hold too many, the caller waits (helpers add jobs of no weight).
    void add(std::function<void()> job, std::size_t weight = 0) {
        if (threads_.empty()) return job();
        bool wake = false;
        {
            std::unique_lock held(lock_);
            if (weight > 0)
                room_.wait(held, [&] { return weight_ == 0 || weight_ + weight <= weight_limit; });
            weight_ += weight;
            // What the network brought goes first: the network waits for it.
            (weight > 0 ? urgent_ : jobs_).push_back({std::move(job), weight});
            wake = idle_ > 0;
        }
        if (wake) changed_.notify_one();
    }

    // The first exception a job threw is rethrown.
    void drain() {
        work(true);
        std::lock_guard guard(lock_);
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    void work(bool until_idle) {
        std::unique_lock held(lock_);
        for (;;) {
            ++idle_;
            changed_.wait(held, [&] {
                return !urgent_.empty() || !jobs_.empty() || (running_ == 0 && (until_idle || closing_));
            });
            --idle_;
            std::deque<Job>& from = urgent_.empty() ? jobs_ : urgent_;
            if (from.empty()) return;
            Job job = std::move(from.front());
            from.pop_front();
            ++running_;
            held.unlock();
            try {
                job.run();
            } catch (...) {
                std::lock_guard guard(lock_);
                if (!error_) error_ = std::current_exception();
            }
            job.run = nullptr;
            held.lock();
            if (job.weight > 0) {
                weight_ -= job.weight;
                room_.notify_all();
            }
            // Whoever drains waits for the last running job to end.
            if (--running_ == 0 && jobs_.empty() && urgent_.empty()) changed_.notify_all();
        }
    }

    struct Job {
        std::function<void()> run;
        std::size_t weight = 0;
    };
    static constexpr std::size_t weight_limit = std::size_t{8} << 20;

    std::mutex lock_;
    std::condition_variable changed_, room_;
    std::deque<Job> jobs_, urgent_;
    std::size_t weight_ = 0;
    unsigned running_ = 0, idle_ = 0;
    bool closing_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

// A stretch of an earlier version of a file, to be cut again the way the
// release was. Cutting is what a patch waits for before its first chunk is
// asked for, so a big file is cut in stretches on every core. A cut begun
// anywhere meets the cuts of one begun at the start within a few chunks
// (where a cut falls depends only on the bytes just before it), so each
// stretch runs on past the next one's start by a margin, and every chunk of
// the file is found by one stretch or another. A chunk is only ever taken by
// its hash, so one cut wrongly costs nothing.
struct Stretch {
    const platform::Path* source = nullptr;
    std::uint64_t begin = 0, end = 0;
};
constexpr std::uint64_t stretch_bytes = std::uint64_t{32} << 20;
// What each thread reads of a file at once: a patch of a huge file has every
// core at it, and each holds this and a chunker's worth.
constexpr std::uint64_t read_piece_bytes = std::uint64_t{256} << 10;

// Threads for jobs that are many and small: more than their bytes alone
// would take, as each opens and closes files.
unsigned threads_for(std::size_t jobs, std::uint64_t bytes) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(
        std::min<std::uint64_t>(cores, std::max<std::uint64_t>(cores_for(bytes), jobs / 16)));
}
constexpr std::uint64_t stretch_margin = std::uint64_t{2} << 20;

// Where a chunk found in a file on the disk lies in it.
struct FoundAt {
    const platform::Path* source = nullptr;
    std::uint64_t offset = 0;
};
using Found = std::unordered_map<std::string, FoundAt>;

// A file put together at its partial name: chunks go straight to their place
// in it, from the files they were found in (on helper threads) and from the
// network as they arrive, in any order; once every chunk is there, it is
// closed and hashed whole.
struct Assembly {
    ReleaseDownloads::Slot* slot = nullptr;
    ChunkList list;
    std::vector<std::uint64_t> offsets;    // of each chunk
    std::vector<char> in_place;            // chunks the partial of an earlier run holds at their place
    std::vector<platform::Path> sources;   // earlier versions of the file
    std::optional<platform::NewFile> out;  // set once, by open_partial
    std::once_flag opened;
    // The system writes to one file one write at a time, and its threads
    // that wait for it would spin; ours sleep instead.
    std::mutex writing;
    std::atomic<bool> failed{false};
    bool complete = false;  // set by the one that finishes it
    std::mutex lock;
    std::optional<UpdateError> failure;  // guarded by lock
    // The whole file is hashed while it is put together, from its start up
    // to the first chunk not yet in place, by one thread at a time; guarded by lock.
    std::vector<char> placed;
    std::size_t hashed = 0;  // chunks in `whole`
    bool hashing = false;
    Sha256 whole;  // the hashing thread's

    void fail(UpdateError error) {
        std::lock_guard guard(lock);
        if (!failure) failure = std::move(error);
        failed = true;
    }
};

// The partial a file is put together in: the one an earlier run left, or
// one made when it is first needed, on a helper thread while the network
// brings chunks. False when there is none to write to.
bool open_partial(Assembly& a) {
    std::call_once(a.opened, [&a] {
        if (a.out || a.failed) return;
        ReleaseDownloads::Slot& s = *a.slot;
        auto file =
            start_partial(s.partial, s.entry->sha256, s.tied, std::exchange(s.names, PartialNames::unknown));
        if (!file) {
            remove_partial(s.partial);
            return a.fail(write_error(s.target, file.error()));
        }
        a.out = std::move(*file);
    });
    return a.out && !a.failed;
}

Expected<void, std::string> write_at(Assembly& a, std::uint64_t offset, std::span<const char> bytes) {
    std::lock_guard guard(a.writing);
    return a.out->write_at(offset, bytes);
}

// Which chunks of the list a file holds at their places: a partial an
// earlier run left (killed, or stopped), whose every chunk counts only
// once its bytes have its name.
std::vector<char> held_in_place(const platform::Path& partial, const ChunkList& list) {
    std::vector<char> held(list.chunks.size(), 0);
    std::string pending;
    std::size_t next = 0;
    auto read =
        platform::read_file_pieces_while(partial, std::size_t{1} << 20, [&](std::span<const char> piece) {
            pending.append(piece.data(), piece.size());
            std::size_t used = 0;
            while (next < list.chunks.size() && pending.size() - used >= list.chunks[next].size) {
                const ChunkRecord& chunk = list.chunks[next];
                held[next] = sha256_hex(std::string_view(pending.data() + used, chunk.size)) == chunk.sha256;
                used += chunk.size;
                ++next;
            }
            pending.erase(0, used);
            return next < list.chunks.size();
        });
    if (!read) std::fill(held.begin(), held.end(), 0);
    return held;
}

// The most bytes one read of found chunks takes, chunks that lie one after
// another in both files being read and written together.
constexpr std::uint64_t copy_run_bytes = std::uint64_t{256} << 10;

// The bytes the hashing of a file reads back at once.
constexpr std::uint64_t hash_run_bytes = std::uint64_t{1} << 20;

// Every chunk of a file is in place and hashed: it is closed, and the hash
// alone decides, as for a file fetched whole.
void finish_file(Assembly& a) {
    ReleaseDownloads::Slot& s = *a.slot;
    if (a.failed) return;
    if (auto closed = a.out->close(); !closed) return a.fail(write_error(s.target, closed.error()));
    if (a.whole.hex() != s.entry->sha256) return a.fail(file_error(*s.entry, hash_differs_reason));
    a.complete = true;
}

// Chunks [first, first + count) of a file are in place. The file is hashed
// on from where its hash stands, read back while the system most likely
// still holds it in memory; whoever hashes the last chunk finishes the file.
void placed(Assembly& a, std::size_t first, std::size_t count, Helpers& helpers) {
    const std::vector<ChunkRecord>& chunks = a.list.chunks;
    std::unique_lock held(a.lock);
    std::fill_n(a.placed.begin() + static_cast<std::ptrdiff_t>(first), count, 1);
    if (a.hashing) return;  // the thread hashing sees these too
    a.hashing = true;
    std::optional<std::string> error;
    for (;;) {
        const std::size_t from = a.hashed;
        std::size_t to = from;
        std::uint64_t bytes = 0;
        while (to < chunks.size() && a.placed[to] &&
               (to == from || bytes + chunks[to].size <= hash_run_bytes))
            bytes += chunks[to++].size;
        if (to == from || a.failed) break;
        held.unlock();
        auto read =
            platform::read_file_range(a.slot->partial.path, a.offsets[from], static_cast<std::size_t>(bytes));
        if (read) a.whole.update(*read);
        held.lock();
        if (!read) {
            error = std::move(read).error();
            break;
        }
        a.hashed = to;
    }
    a.hashing = false;
    const bool last = a.hashed == chunks.size() && !a.failed;
    held.unlock();
    if (error) return a.fail(write_error(a.slot->target, *error));
    if (last) helpers.add([&a] { finish_file(a); });
}

// Writes the chunks of a file that lie in files on the disk, each checked
// against its name as it is read.
void copy_found(Assembly& a, std::size_t begin, std::size_t end_at, const Found& found, Helpers& helpers,
                const DownloadStop* stop) {
    const std::vector<ChunkRecord>& chunks = a.list.chunks;
    for (std::size_t i = begin; i < end_at;) {
        if (a.failed || (stop && stop->requested())) return;
        const auto first = a.in_place[i] ? found.end() : found.find(chunks[i].sha256);
        if (first == found.end()) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        std::uint64_t bytes = chunks[i].size;
        while (end < end_at && bytes + chunks[end].size <= copy_run_bytes && !a.in_place[end]) {
            const auto next = found.find(chunks[end].sha256);
            if (next == found.end() || next->second.source != first->second.source ||
                next->second.offset != first->second.offset + bytes)
                break;
            bytes += chunks[end].size;
            ++end;
        }
        auto read = platform::read_file_range(*first->second.source, first->second.offset,
                                              static_cast<std::size_t>(bytes));
        if (!read) return a.fail(file_error(*a.slot->entry, hash_differs_reason));
        for (std::size_t k = i, at = 0; k < end; at += chunks[k].size, ++k)
            if (sha256_hex(std::string_view(read->data() + at, chunks[k].size)) != chunks[k].sha256)
                return a.fail(file_error(*a.slot->entry, hash_differs_reason));
        if (!open_partial(a)) return;
        if (auto written = write_at(a, a.offsets[i], *read); !written)
            return a.fail(write_error(a.slot->target, written.error()));
        placed(a, i, end - i, helpers);
        i = end;
    }
}

}  // namespace

ChunkedRun assemble_chunked(std::vector<ReleaseDownloads::Slot>& slots, const platform::Path& folder,
                            const std::vector<platform::Path>& installed, Fetcher& fetcher,
                            const OnProgress& on_progress, std::uint64_t whole_bytes,
                            const DownloadStop* stop) {
    std::vector<std::size_t> chunked;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        ReleaseDownloads::Slot& s = slots[i];
        // A twin is copied from the first slot of its content once that one is in place.
        if (!s.entry->chunks || s.complete || s.failure || s.copy_of) continue;
        const ChunksRef& ref = *s.entry->chunks;
        if (!is_sha256_text(ref.sha256) || ref.size > list_limit(s.entry->size)) {
            s.failure = file_error(*s.entry, hash_differs_reason);
            continue;
        }
        chunked.push_back(i);
    }
    ChunkedRun run;
    if (chunked.empty()) return run;
    auto object_error = [&](const Object& o, std::string reason) {
        return file_error(*slots[o.slot].entry, std::move(reason));
    };

    // The lists, several at a time. A file no longer than the chunker's
    // least cut is one chunk, its own bytes, and needs none.
    std::vector<std::optional<ChunkList>> lists(slots.size());
    {
        std::vector<Object> objects;
        for (std::size_t i : chunked) {
            const FileEntry& e = *slots[i].entry;
            if (e.size <= chunk_params.min) {
                ChunkList& list = lists[i].emplace();
                list.file_size = e.size;
                if (e.size > 0)
                    list.chunks.push_back({static_cast<std::uint32_t>(e.size),
                                           static_cast<std::uint32_t>(zstd_frame_bound(e.size)), e.sha256});
                continue;
            }
            const ChunksRef& ref = e.chunks.value();
            objects.push_back(
                {ref.sha256, ref.size, zstd_frame_bound(static_cast<std::size_t>(ref.size)), i});
        }
        if (!objects.empty()) {
            std::vector<std::size_t> owners;
            for (const Object& o : objects) owners.push_back(o.slot);
            ObjectDownloads downloads(
                std::move(objects),
                [&](std::size_t index, std::string bytes) -> std::optional<UpdateError> {
                    const FileEntry& e = *slots[owners[index]].entry;
                    auto list = parse_chunk_list(bytes, static_cast<std::uint32_t>(chunk_params.max));
                    // A list of another size would put chunks past the file's end.
                    if (!list || list->file_size != e.size) return file_error(e, hash_differs_reason);
                    lists[owners[index]] = std::move(*list);
                    return std::nullopt;
                },
                object_error, nullptr);
            StoppableDownloads stoppable(downloads, stop);
            fetcher.fetch_each(stoppable);
            run.counted = downloads.counted();
            if (stoppable.stopped()) {
                run.stopped = true;
                return run;
            }
            for (std::size_t k = 0; k < owners.size(); ++k)
                if (downloads.failure(k)) slots[owners[k]].failure = downloads.failure(k);
        }
    }
    std::size_t first_failure = slots.size();
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].failure) {
            first_failure = i;
            break;
        }
    std::erase_if(chunked, [&](std::size_t i) { return i >= first_failure || !lists[i]; });
    if (chunked.empty()) return run;

    std::deque<Assembly> assemblies;
    std::unordered_set<std::string> needed;
    std::uint64_t bytes_in_files = 0;
    for (std::size_t i : chunked) {
        Assembly& a = assemblies.emplace_back();
        a.slot = &slots[i];
        a.list = std::move(*lists[i]);
        lists[i].reset();
        std::uint64_t at = 0;
        for (const ChunkRecord& chunk : a.list.chunks) {
            a.offsets.push_back(at);
            at += chunk.size;
            needed.insert(chunk.sha256);
        }
        a.in_place.assign(a.list.chunks.size(), 0);
        a.sources.push_back(folder / platform::path_from_utf8(a.slot->entry->path));
        for (const platform::Path& build : installed)
            a.sources.push_back(build / platform::path_from_utf8(a.slot->entry->path));
        bytes_in_files += a.slot->entry->size;
    }

    // Each file's partial, and what it and the earlier versions of the file
    // hold: those are cut again the way the release was, and where each
    // needed chunk lies is kept, to be read from there as the file is put
    // together rather than fetched.
    std::mutex found_lock;
    Found found;
    std::vector<Stretch> stretches;
    std::vector<std::size_t> order(assemblies.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    on_every_core(order, threads_for(order.size(), bytes_in_files), [&](std::size_t k) {
        Assembly& a = assemblies[k];
        ReleaseDownloads::Slot& s = *a.slot;
        s.tied = s.entry->size >= record_from_bytes;
        // What an earlier run left at the partial name (the slots kept only
        // a partial tied to this content) is continued in place.
        if (s.received > 0) {
            a.in_place = held_in_place(s.partial.path, a.list);
            if (auto file = platform::NewFile::open_existing(s.partial.path)) a.out = std::move(*file);
        }
        s.received = 0;
        s.held_hash.reset();
        if (!a.out) std::fill(a.in_place.begin(), a.in_place.end(), 0);
        s.no_record = !s.tied;
        if (std::all_of(a.in_place.begin(), a.in_place.end(), [](char c) { return c != 0; })) return;
        for (const platform::Path& source : a.sources) {
            auto stamp = platform::file_stamp(source);
            if (!stamp) continue;
            std::lock_guard guard(found_lock);
            for (std::uint64_t at = 0; at == 0 || at < stamp->size; at += stretch_bytes)
                stretches.push_back(
                    {&source, at, std::min(stamp->size, at + stretch_bytes + stretch_margin)});
        }
    });
    std::uint64_t stretched = 0;
    for (const Stretch& t : stretches) stretched += t.end - t.begin;
    std::vector<std::size_t> each(stretches.size());
    for (std::size_t k = 0; k < each.size(); ++k) each[k] = k;
    on_every_core(each, threads_for(each.size(), stretched), [&](std::size_t k) {
        const Stretch& t = stretches[k];
        std::uint64_t offset = t.begin;
        Chunker chunker([&](std::span<const char> chunk) {
            const std::uint64_t at = offset;
            offset += chunk.size();
            std::string sha = sha256_hex(std::string_view(chunk.data(), chunk.size()));
            if (!needed.count(sha)) return;
            std::lock_guard guard(found_lock);
            found.try_emplace(std::move(sha), FoundAt{t.source, at});
        });
        for (std::uint64_t at = t.begin; at < t.end; at += read_piece_bytes) {
            auto bytes = platform::read_file_range(
                *t.source, at,
                static_cast<std::size_t>(std::min<std::uint64_t>(read_piece_bytes, t.end - at)));
            if (!bytes) return;
            chunker.feed(*bytes);
        }
        chunker.finish();
    });

    // Every place of a chunk that is neither in place nor on the disk waits
    // for the network; each such chunk is fetched once, in the order of its first use.
    std::unordered_map<std::string, std::size_t> object_of;
    std::vector<Object> objects;
    std::vector<std::vector<std::pair<Assembly*, std::size_t>>> places;
    std::uint64_t chunk_total = 0;
    for (Assembly& a : assemblies) {
        if (a.failed) continue;
        a.placed = a.in_place;
        for (std::size_t c = 0; c < a.list.chunks.size(); ++c) {
            if (a.in_place[c]) continue;
            const ChunkRecord& chunk = a.list.chunks[c];
            if (found.count(chunk.sha256)) continue;
            auto [at, first] = object_of.try_emplace(chunk.sha256, objects.size());
            if (first) {
                objects.push_back({chunk.sha256, chunk.size, chunk.stored_size,
                                   static_cast<std::size_t>(a.slot - slots.data())});
                places.emplace_back();
                chunk_total += chunk.stored_size;
            }
            places[at->second].emplace_back(&a, c);
        }
    }

    {
        Helpers helpers(threads_for(objects.size() + assemblies.size(), bytes_in_files));
        for (Assembly& a : assemblies) {
            if (a.failed) continue;
            helpers.add([&a, &helpers] {
                if (open_partial(a)) placed(a, 0, 0, helpers);  // what the partial held already
            });
            // A huge file is copied in stretches on every core; its hash follows them.
            for (std::size_t begin = 0, end = 0; begin < a.list.chunks.size(); begin = end) {
                std::uint64_t bytes = 0;
                while (end < a.list.chunks.size() && (end == begin || bytes < stretch_bytes))
                    bytes += a.list.chunks[end++].size;
                helpers.add([&a, &found, &helpers, stop, begin, end] {
                    copy_found(a, begin, end, found, helpers, stop);
                });
            }
        }
        // Each chunk to its places, once checked.
        auto place = [&](std::size_t index, const std::string& bytes) {
            for (auto [a, c] : places[index]) {
                if (!open_partial(*a)) continue;
                if (auto written = write_at(*a, a->offsets[c], bytes); !written)
                    a->fail(write_error(a->slot->target, written.error()));
                else
                    placed(*a, c, 1, helpers);
            }
        };
        std::vector<std::size_t> first_use;
        for (const Object& o : objects) first_use.push_back(o.slot);
        auto fail_first_users = [&](const ObjectDownloads& downloads, const std::vector<std::size_t>& index) {
            for (std::size_t k = 0; k < index.size(); ++k)
                if (downloads.failure(k) && !slots[first_use[index[k]]].failure)
                    slots[first_use[index[k]]].failure = downloads.failure(k);
        };
        // The bodies are decompressed, checked and written by the helpers, as
        // the network thread would otherwise set the pace; a body found
        // wrong there is fetched once more below, checked as it arrives.
        std::mutex wrong_lock;
        std::vector<std::size_t> wrong;
        std::atomic<std::uint64_t> checked{0};
        const std::uint64_t base = run.counted;
        std::vector<std::size_t> all(objects.size());
        for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
        if (!objects.empty()) {
            ObjectDownloads downloads(
                objects, nullptr, object_error,
                [&](std::uint64_t done) { on_progress(base + done, base + chunk_total + whole_bytes); },
                [&](std::size_t index, std::string body) {
                    const std::size_t weight = body.size();
                    helpers.add(
                        [&, index, body = std::move(body)] {
                            const Object& o = objects[index];
                            auto bytes = zstd_decompress(body, static_cast<std::size_t>(o.size));
                            if (!bytes || sha256_hex(*bytes) != o.sha256) {
                                std::lock_guard guard(wrong_lock);
                                wrong.push_back(index);
                                return;
                            }
                            checked += o.size;
                            place(index, *bytes);
                        },
                        weight);
                });
            StoppableDownloads stoppable(downloads, stop);
            fetcher.fetch_each(stoppable);
            downloads.tell_counted();
            run.counted = base + downloads.counted();
            run.stopped = stoppable.stopped();
            if (!run.stopped) fail_first_users(downloads, all);
        }
        helpers.drain();
        std::sort(wrong.begin(), wrong.end());
        if (!wrong.empty() && !run.stopped) {
            std::vector<Object> again;
            std::uint64_t again_total = 0;
            for (std::size_t index : wrong) {
                again.push_back(objects[index]);
                again_total += objects[index].stored;
            }
            const std::uint64_t counted = run.counted;
            ObjectDownloads downloads(
                std::move(again),
                [&](std::size_t k, std::string bytes) -> std::optional<UpdateError> {
                    checked += objects[wrong[k]].size;
                    place(wrong[k], bytes);
                    return std::nullopt;
                },
                object_error,
                [&](std::uint64_t done) {
                    on_progress(counted + done, counted + again_total + whole_bytes);
                });
            StoppableDownloads stoppable(downloads, stop);
            fetcher.fetch_each(stoppable);
            downloads.tell_counted();
            run.counted = counted + downloads.counted();
            run.stopped = stoppable.stopped();
            if (!run.stopped) fail_first_users(downloads, wrong);
            helpers.drain();
        }
        run.brought = checked;
        // The stored size of a chunk that came without a list was only its bound.
        if (!run.stopped) on_progress(run.counted, run.counted + whole_bytes);
    }
    run.stopped = run.stopped || (stop && stop->requested());

    for (Assembly& a : assemblies) {
        ReleaseDownloads::Slot& s = *a.slot;
        if (a.complete && !run.stopped) {
            s.complete = true;
            continue;
        }
        // Unfinished, the partial keeps what arrived for the next run, as one
        // cut short by the network or a kill would.
        a.out.reset();
        if (a.failure && !s.failure) s.failure = std::move(a.failure);
        if (s.failure) remove_partial(s.partial);
    }
    return run;
}

}  // namespace quenwold
