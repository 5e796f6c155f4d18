#pragma once
// Hashing and writing of arriving bodies on helper threads, so that the thread
// that receives them only copies: SHA-256 and the kernel's copy into the page
// cache together cost more than the TLS layer, and would otherwise set the pace
// of a download on a fast line. The helpers live for one installation.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quenwold/install/hash.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

class FileWriters {
public:
    // One file being written. Between write and drain its members belong to
    // the writers; after drain they are the caller's again.
    struct File {
        std::optional<platform::NewFile> out;
        Sha256 hash;
        std::optional<std::string> error;  // the first write error; later bytes are dropped

    private:
        friend class FileWriters;
        std::vector<char> pending;            // gathered here before it is queued
        std::deque<std::vector<char>> queue;  // guarded by the writers' lock
        bool scheduled = false;               // queued for, or in the hands of, a helper
        std::atomic<bool> failed{false};      // error is set
    };

    // 0 helpers: every piece is hashed and written by the caller at once.
    explicit FileWriters(unsigned helpers);
    ~FileWriters();
    FileWriters(const FileWriters&) = delete;
    FileWriters& operator=(const FileWriters&) = delete;

    // Hands over bytes for the file; waits while too much is queued. False
    // once a write to this file has failed.
    bool write(File& file, std::span<const char> bytes);
    // Waits until everything handed over for the file is hashed and written.
    void drain(File& file);

private:
    void queue_pending(File& file, std::unique_lock<std::mutex>& held);
    static void write_now(File& file, std::span<const char> bytes);
    void work();

    std::mutex lock_;
    std::condition_variable ready_, room_, drained_;
    std::deque<File*> files_;  // with queued bytes and no helper on them
    std::size_t queued_bytes_ = 0;
    std::vector<std::vector<char>> spare_;  // written blocks, kept for reuse
    bool stopping_ = false;
    std::vector<std::thread> helpers_;
};

}  // namespace quenwold
