#include "chunk_packer.hpp"

#include <filesystem>
#include <system_error>

#include "quenwold/install/hash.hpp"
#include "zstd_codec.hpp"

namespace quenwold::publish {
namespace {

using platform::display;
using platform::Path;

constexpr std::size_t piece_size = std::size_t{1} << 20;

}  // namespace

ChunkPacker::ChunkPacker(ObjectStore& store, Path folder, int level, unsigned threads,
                         const ChunkParams& params)
    : store_(store), folder_(std::move(folder)), level_(level), params_(params) {
    threads = std::max(threads, 1u);
    // Enough waiting work that no thread idles while a file is read.
    max_jobs_ = 2 * std::size_t{threads};
    for (unsigned n = 0; n < threads; ++n) {
        try {
            threads_.emplace_back([this] { compress_jobs(); });
        } catch (const std::system_error&) {
            if (n == 0) throw;
            break;  // the others take its share
        }
    }
}

ChunkPacker::~ChunkPacker() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        jobs_.clear();  // only a failed run leaves any
    }
    job_ready_.notify_all();
    room_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void ChunkPacker::fail(std::string why) {
    std::lock_guard guard(lock_);
    if (!failure_) failure_ = std::move(why);
    room_ready_.notify_all();
}

void ChunkPacker::compress_jobs() {
    ZstdCompressor compressor;
    for (;;) {
        Job job;
        {
            std::unique_lock guard(lock_);
            job_ready_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        room_ready_.notify_one();
        auto frame = compressor.compress(job.bytes, level_);
        Expected<void, std::string> put;
        if (!frame)
            put = unexpected(display(folder_ / job.sha256) + ": " + frame.error());
        else
            put = store_.put_bytes(job.sha256, *frame);
        std::lock_guard guard(lock_);
        if (!put) {
            if (!failure_) failure_ = put.error();
        } else {
            known_[job.sha256].stored_size = static_cast<std::uint32_t>(frame->size());
            ++tally_.added;
            tally_.added_bytes += frame->size();
        }
        room_ready_.notify_all();
    }
}

bool ChunkPacker::claim(const std::string& sha256) {
    {
        std::lock_guard guard(lock_);
        if (!known_.emplace(sha256, Known{}).second) return false;
    }
    // Named by its content, and only ever moved in whole: what is there is it.
    std::error_code ec;
    const std::uintmax_t stored = std::filesystem::file_size(folder_ / sha256, ec);
    if (ec || stored == 0 || stored > UINT32_MAX) return true;
    std::lock_guard guard(lock_);
    known_[sha256].stored_size = static_cast<std::uint32_t>(stored);
    ++tally_.reused;
    tally_.reused_bytes += stored;
    return false;
}

Expected<std::pair<FileDigest, std::size_t>, std::string> ChunkPacker::cut(const Path& file) {
    Sha256 whole;
    std::uint64_t size = 0;
    std::vector<ChunkRecord> records;
    bool stopped = false;
    Chunker chunker(
        [&](std::span<const char> chunk) {
            ChunkRecord record{static_cast<std::uint32_t>(chunk.size()), 0,
                               sha256_hex(std::string_view(chunk.data(), chunk.size()))};
            if (!stopped && claim(record.sha256)) {
                std::unique_lock guard(lock_);
                room_ready_.wait(guard, [&] { return failure_ || stopping_ || jobs_.size() < max_jobs_; });
                if (failure_ || stopping_) {
                    stopped = true;
                } else {
                    jobs_.push_back({record.sha256, std::string(chunk.data(), chunk.size())});
                    job_ready_.notify_one();
                }
            }
            records.push_back(std::move(record));
        },
        params_);
    auto read = platform::read_file_pieces_while(file, piece_size, [&](std::span<const char> piece) {
        whole.update(piece);
        size += piece.size();
        chunker.feed(piece);
        return !stopped;
    });
    if (!read) return unexpected(display(file) + ": " + read.error());
    chunker.finish();
    {
        std::lock_guard guard(lock_);
        if (failure_) return unexpected(*failure_);
    }
    std::string hex = whole.hex();
    if (hex.empty()) return unexpected(display(file) + ": out of memory while hashing it");
    std::lock_guard guard(lock_);
    files_.push_back(std::move(records));
    return std::pair{FileDigest{std::move(hex), size}, files_.size() - 1};
}

Expected<void, std::string> ChunkPacker::finish_chunks() {
    std::unique_lock guard(lock_);
    room_ready_.wait(guard, [&] {
        if (failure_ || !jobs_.empty()) return failure_.has_value();
        // Every claimed chunk has its size once the threads are through.
        for (const auto& [sha, known] : known_)
            if (!known.stored_size) return false;
        return true;
    });
    if (failure_) return unexpected(*failure_);
    return {};
}

Expected<ChunksRef, std::string> ChunkPacker::store_list(std::size_t n) {
    ChunkList list;
    {
        std::lock_guard guard(lock_);
        for (ChunkRecord record : files_[n]) {
            record.stored_size = *known_[record.sha256].stored_size;
            list.file_size += record.size;
            list.chunks.push_back(std::move(record));
        }
    }
    const std::string bytes = chunk_list_bytes(list);
    ChunksRef ref{sha256_hex(bytes), bytes.size()};
    if (!claim(ref.sha256)) return ref;
    auto frame = zstd_compress(bytes, level_);
    if (!frame) return unexpected(display(folder_ / ref.sha256) + ": " + frame.error());
    if (auto r = store_.put_bytes(ref.sha256, *frame); !r) return unexpected(r.error());
    std::lock_guard guard(lock_);
    known_[ref.sha256].stored_size = static_cast<std::uint32_t>(frame->size());
    ++tally_.added;
    tally_.added_bytes += frame->size();
    return ref;
}

ChunkTally ChunkPacker::tally() const {
    std::lock_guard guard(lock_);
    return tally_;
}

}  // namespace quenwold::publish
