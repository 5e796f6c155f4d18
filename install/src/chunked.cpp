#include "chunked.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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
// name before they are handed on.
class ObjectDownloads final : public Downloads {
public:
    // Takes the checked bytes of an object; an error fails its file.
    using Take = std::function<std::optional<UpdateError>(const Object&, std::string bytes)>;
    using FileError = std::function<UpdateError(const Object&, std::string reason)>;
    // Told the bytes counted so far: what came over the network, at most
    // each object's stored size.
    using OnCounted = std::function<void(std::uint64_t)>;

    ObjectDownloads(std::vector<Object> objects, Take take, FileError file_error, OnCounted on_counted)
        : objects_(std::move(objects)),
          take_(std::move(take)),
          file_error_(std::move(file_error)),
          on_counted_(std::move(on_counted)),
          held_(objects_.size()),
          network_(objects_.size(), 0),
          failures_(objects_.size()) {}

    std::size_t count() const override { return objects_.size(); }
    std::string name(std::size_t index) const override { return "chunks/" + objects_[index].sha256; }
    std::uint64_t resume_from(std::size_t index) const override { return held_[index].size(); }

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
        held.append(piece.data(), piece.size());
        const std::uint64_t before = std::min(network_[index], o.stored);
        network_[index] += piece.size();
        counted_ += std::min(network_[index], o.stored) - before;
        if (on_counted_) on_counted_(counted_);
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
        auto bytes = zstd_decompress(frame, static_cast<std::size_t>(o.size));
        if (!bytes || sha256_hex(*bytes) != o.sha256) return Verdict::wrong;
        if (auto failed = take_(o, std::move(*bytes))) {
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

    const std::optional<UpdateError>& failure(std::size_t index) const { return failures_[index]; }
    std::uint64_t counted() const { return counted_; }
    // Bytes of the objects taken, once decompressed.
    std::uint64_t taken() const { return taken_; }

private:
    Verdict fail(std::size_t index) {
        first_failure_ = std::min(first_failure_, index);
        return Verdict::failed;
    }

    std::vector<Object> objects_;
    Take take_;
    FileError file_error_;
    OnCounted on_counted_;
    std::vector<std::string> held_;
    std::vector<std::uint64_t> network_;
    std::vector<std::optional<UpdateError>> failures_;
    std::uint64_t counted_ = 0;
    std::uint64_t taken_ = 0;
    std::size_t first_failure_ = static_cast<std::size_t>(-1);
};

// The longest list a file of this size can have: every chunk but its last
// holds at least the chunker's minimum. Past it, a list is an attack on memory.
std::uint64_t list_limit(std::uint64_t file_size) {
    return chunk_list_header_size + chunk_list_record_size * (file_size / chunk_params.min + 1);
}

// Puts a chunk's bytes at its name in the stage; nothing is flushed, since
// every chunk there is checked again before it is used.
Expected<void, std::string> stage_chunk(const platform::Path& stage, const std::string& sha256,
                                        std::string_view bytes) {
    const platform::Path target = stage / sha256;
    const platform::Path partial = stage / (sha256 + ".part");
    auto failed = [&](const std::string& system_text) {
        (void)platform::remove_file(partial);
        return unexpected(platform::display(target) + ": " + system_text);
    };
    if (auto made = platform::create_dirs(stage); !made) return failed(made.error());
    if (auto r = platform::remove_unless_regular_file(partial); !r) return failed(r.error());
    if (platform::exists(partial)) (void)platform::remove_file(partial);
    auto file = platform::NewFile::create(partial);
    if (!file) return failed(file.error());
    if (auto r = file->write_all(bytes); !r) return failed(r.error());
    if (auto r = file->close(); !r) return failed(r.error());
    if (auto r = platform::move_over(partial, target); !r) return failed(r.error());
    return {};
}

// Writes a file's chunks in order into its partial, each checked against its
// name as it is read, and the whole against the file's hash.
// A stop leaves the file as it would be had the process ended there.
void put_together(ReleaseDownloads::Slot& s, const ChunkList& list, const platform::Path& stage,
                  const DownloadStop* stop) {
    s.tied = s.entry->size >= record_from_bytes;
    auto file = start_partial(s.partial, s.entry->sha256, s.tied);
    if (!file) {
        remove_partial(s.partial);
        s.failure = write_error(s.target, file.error());
        return;
    }
    auto give_up = [&](UpdateError error) {
        (void)file->close();
        remove_partial(s.partial);
        s.failure = std::move(error);
    };
    Sha256 whole;
    for (const ChunkRecord& chunk : list.chunks) {
        if (stop && stop->requested()) {
            (void)file->close();
            remove_partial(s.partial);
            return;
        }
        const platform::Path at = stage / chunk.sha256;
        auto bytes = platform::read_file(at);
        if (!bytes || bytes->size() != chunk.size || sha256_hex(*bytes) != chunk.sha256) {
            (void)platform::remove_file(at);
            return give_up(file_error(*s.entry, hash_differs_reason));
        }
        if (auto written = file->write_all(*bytes); !written)
            return give_up(write_error(s.target, written.error()));
        whole.update(*bytes);
    }
    if (auto closed = file->close(); !closed) {
        remove_partial(s.partial);
        s.failure = write_error(s.target, closed.error());
        return;
    }
    // The hash alone decides, as for a file fetched whole.
    if (whole.hex() != s.entry->sha256) {
        remove_partial(s.partial);
        s.failure = file_error(*s.entry, hash_differs_reason);
        return;
    }
    s.complete = true;
}

}  // namespace

ChunkedRun assemble_chunked(std::vector<ReleaseDownloads::Slot>& slots, const platform::Path& folder,
                            const std::vector<platform::Path>& installed, const platform::Path& stage,
                            Fetcher& fetcher, const OnProgress& on_progress, std::uint64_t whole_bytes,
                            const DownloadStop* stop) {
    std::vector<std::size_t> chunked;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        ReleaseDownloads::Slot& s = slots[i];
        // A twin is copied from the first slot of its content once that one is in place.
        if (!s.entry->chunks || s.complete || s.failure || s.copy_of) continue;
        // What a whole-file fetch left is of no use to chunks.
        if (s.received > 0 || s.held_hash) remove_partial(s.partial);
        s.received = 0;
        s.held_hash.reset();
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

    // The lists, several at a time.
    std::vector<std::optional<ChunkList>> lists(slots.size());
    {
        std::vector<Object> objects;
        for (std::size_t i : chunked) {
            const ChunksRef& ref = *slots[i].entry->chunks;
            objects.push_back(
                {ref.sha256, ref.size, zstd_frame_bound(static_cast<std::size_t>(ref.size)), i});
        }
        ObjectDownloads downloads(
            std::move(objects),
            [&](const Object& o, std::string bytes) -> std::optional<UpdateError> {
                auto list = parse_chunk_list(bytes, static_cast<std::uint32_t>(chunk_params.max));
                if (!list) return object_error(o, hash_differs_reason);
                lists[o.slot] = std::move(*list);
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
        for (std::size_t k = 0; k < chunked.size(); ++k)
            if (downloads.failure(k)) slots[chunked[k]].failure = downloads.failure(k);
    }
    std::size_t first_failure = slots.size();
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].failure) {
            first_failure = i;
            break;
        }
    std::erase_if(chunked, [&](std::size_t i) { return i >= first_failure || !lists[i]; });

    // The chunks not in the stage already, in the order of their first use.
    // One an earlier run left (it may have been killed mid-write) counts only
    // once its bytes have its name; any other goes.
    auto staged = [&](const ChunkRecord& chunk) {
        const platform::Path at = stage / chunk.sha256;
        if (!platform::exists(at)) return false;
        auto bytes = platform::read_file(at);
        if (bytes && bytes->size() == chunk.size && sha256_hex(*bytes) == chunk.sha256) return true;
        (void)platform::remove_file(at);
        return false;
    };
    std::unordered_map<std::string, Object> missing;
    std::unordered_set<std::string> held;
    std::vector<std::string> order;
    for (std::size_t i : chunked)
        for (const ChunkRecord& chunk : lists[i]->chunks) {
            if (missing.count(chunk.sha256) || held.count(chunk.sha256)) continue;
            if (staged(chunk)) {
                held.insert(chunk.sha256);
                continue;
            }
            missing.emplace(chunk.sha256, Object{chunk.sha256, chunk.size, chunk.stored_size, i});
            order.push_back(chunk.sha256);
        }

    // Those an earlier version of a file holds, cut again the way the release was.
    std::mutex found_lock;
    std::unordered_set<std::string> found;
    std::uint64_t source_bytes = 0;
    for (std::size_t i : chunked) source_bytes += slots[i].entry->size;
    on_every_core(chunked, cores_for(source_bytes), [&](std::size_t i) {
        std::vector<platform::Path> sources{folder / platform::path_from_utf8(slots[i].entry->path)};
        for (const platform::Path& build : installed)
            sources.push_back(build / platform::path_from_utf8(slots[i].entry->path));
        for (const platform::Path& source : sources) {
            if (!platform::exists(source)) continue;
            Chunker chunker([&](std::span<const char> chunk) {
                std::string sha = sha256_hex(std::string_view(chunk.data(), chunk.size()));
                {
                    std::lock_guard guard(found_lock);
                    if (!missing.count(sha) || !found.insert(sha).second) return;
                }
                if (!stage_chunk(stage, sha, std::string_view(chunk.data(), chunk.size()))) {
                    std::lock_guard guard(found_lock);
                    found.erase(sha);
                }
            });
            auto read = platform::read_file_pieces(source, std::size_t{1} << 20,
                                                   [&](std::span<const char> piece) { chunker.feed(piece); });
            if (read) chunker.finish();
        }
    });

    std::vector<Object> objects;
    std::uint64_t chunk_total = 0;
    for (const std::string& sha : order)
        if (!found.count(sha)) {
            objects.push_back(missing.at(sha));
            chunk_total += objects.back().stored;
        }
    if (!objects.empty()) {
        const std::uint64_t base = run.counted;
        std::vector<std::size_t> first_use;
        for (const Object& o : objects) first_use.push_back(o.slot);
        ObjectDownloads downloads(
            std::move(objects),
            [&](const Object& o, std::string bytes) -> std::optional<UpdateError> {
                if (auto staged = stage_chunk(stage, o.sha256, bytes); !staged)
                    return UpdateError{UpdateError::Message{staged.error()}};
                return std::nullopt;
            },
            object_error,
            [&](std::uint64_t done) { on_progress(base + done, base + chunk_total + whole_bytes); });
        StoppableDownloads stoppable(downloads, stop);
        fetcher.fetch_each(stoppable);
        run.counted = base + downloads.counted();
        run.brought = downloads.taken();
        if (stoppable.stopped()) {
            run.stopped = true;
            return run;
        }
        for (std::size_t k = 0; k < first_use.size(); ++k)
            if (downloads.failure(k) && !slots[first_use[k]].failure)
                slots[first_use[k]].failure = downloads.failure(k);
        for (std::size_t k = 0; k < first_use.size(); ++k)
            if (downloads.failure(k)) first_failure = std::min(first_failure, first_use[k]);
    }

    std::erase_if(chunked, [&](std::size_t i) { return i >= first_failure; });
    on_every_core(chunked, cores_for(source_bytes),
                  [&](std::size_t i) { put_together(slots[i], *lists[i], stage, stop); });
    run.stopped = stop && stop->requested();
    return run;
}

}  // namespace quenwold
