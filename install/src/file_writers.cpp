#include "file_writers.hpp"

#include <algorithm>
#include <system_error>

namespace quenwold {
namespace {

// Pieces are gathered to this size before a helper takes them: fewer wake-ups
// and system calls, and SHA-256 runs on long stretches.
constexpr std::size_t chunk_bytes = std::size_t{256} << 10;
// What may wait for the helpers in all; past it the receiving thread waits
// too, so a slow disk slows the download instead of filling the memory.
constexpr std::size_t budget_bytes = std::size_t{16} << 20;

}  // namespace

FileWriters::FileWriters(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            helpers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer helpers; with none the caller does the work
        }
    }
}

FileWriters::~FileWriters() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void FileWriters::write_now(File& file, std::span<const char> bytes) {
    if (file.error) return;
    file.hash.update(bytes);
    if (auto written = file.out->write_all(bytes); !written) file.error = written.error();
}

bool FileWriters::write(File& file, std::span<const char> bytes) {
    if (helpers_.empty()) {
        write_now(file, bytes);
        return !file.error;
    }
    if (file.failed.load()) return false;
    // Grown as the file's bytes come: most files of a big game are far
    // smaller than a block, and a block for each would cost the allocator more
    // than the bytes cost to write.
    if (const std::size_t need = file.pending.size() + bytes.size(); need > file.pending.capacity())
        file.pending.reserve(std::max(need, std::min(chunk_bytes, 2 * file.pending.capacity())));
    file.pending.insert(file.pending.end(), bytes.begin(), bytes.end());
    if (file.pending.size() >= chunk_bytes) {
        std::unique_lock held(lock_);
        queue_pending(file, held);
    }
    return !file.failed.load();
}

void FileWriters::drain(File& file) {
    if (helpers_.empty()) return;
    std::unique_lock held(lock_);
    if (!file.scheduled) {
        // Nothing with the helpers (a small file, or the tail of one that
        // they have caught up with): handing the rest over would only add a
        // wake-up to every file's end.
        held.unlock();
        write_now(file, file.pending);
        file.pending.clear();
        if (file.error) file.failed.store(true);
        return;
    }
    if (!file.pending.empty()) queue_pending(file, held);
    drained_.wait(held, [&] { return !file.scheduled; });
}

void FileWriters::queue_pending(File& file, std::unique_lock<std::mutex>& held) {
    room_.wait(held, [&] { return queued_bytes_ < budget_bytes || file.failed.load(); });
    if (file.failed.load()) {
        file.pending.clear();
        return;
    }
    queued_bytes_ += file.pending.size();
    file.queue.push_back(std::move(file.pending));
    // A used block, not a fresh one: freeing and mapping blocks this size
    // would cost page faults and, with helpers running, TLB shootdowns.
    if (!spare_.empty()) {
        file.pending = std::move(spare_.back());
        spare_.pop_back();
    } else {
        file.pending = {};
        file.pending.reserve(chunk_bytes);
    }
    if (!file.scheduled) {
        file.scheduled = true;
        files_.push_back(&file);
        ready_.notify_one();
    }
}

// A file is in one helper's hands at a time, so its pieces are written in
// order; files take turns, piece by piece.
void FileWriters::work() {
    std::unique_lock held(lock_);
    for (;;) {
        ready_.wait(held, [&] { return stopping_ || !files_.empty(); });
        if (files_.empty()) return;
        File& file = *files_.front();
        files_.pop_front();
        std::vector<char> bytes = std::move(file.queue.front());
        file.queue.pop_front();
        held.unlock();
        write_now(file, bytes);
        held.lock();
        queued_bytes_ -= bytes.size();
        bytes.clear();
        if (spare_.size() < budget_bytes / chunk_bytes) spare_.push_back(std::move(bytes));
        if (file.error) {
            file.failed.store(true);
            for (const auto& dropped : file.queue) queued_bytes_ -= dropped.size();
            file.queue.clear();
        }
        room_.notify_all();
        if (file.queue.empty()) {
            file.scheduled = false;
            drained_.notify_all();
        } else {
            files_.push_back(&file);
        }
    }
}

}  // namespace quenwold
