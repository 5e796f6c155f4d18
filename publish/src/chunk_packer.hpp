#pragma once
// The chunks/ folder of a served folder: each game file cut into chunks
// (chunker.hpp), each chunk the folder lacks compressed on every core and
// stored under the SHA-256 of its bytes, then each file's chunk list stored
// the same way. What the folder holds already is reused and never read.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "object_store.hpp"
#include "quenwold/install/chunk_list.hpp"
#include "quenwold/install/chunker.hpp"
#include "quenwold/install/manifest.hpp"

namespace quenwold::publish {

// Objects (chunks and chunk lists) and their stored bytes.
struct ChunkTally {
    std::uint64_t added = 0, added_bytes = 0;
    std::uint64_t reused = 0, reused_bytes = 0;
};

class ChunkPacker {
public:
    // Stores into `store` (open), compressing at `level` on `threads` threads.
    ChunkPacker(ObjectStore& store, platform::Path folder, int level, unsigned threads,
                const ChunkParams& params = chunk_params);
    ChunkPacker(const ChunkPacker&) = delete;
    ChunkPacker& operator=(const ChunkPacker&) = delete;
    ~ChunkPacker();  // stops the compressing threads

    // Reads a file once: its digest, and its chunks, the new ones handed to the
    // compressing threads. Returns the file's number for list(). Several
    // threads may cut files at once.
    Expected<std::pair<FileDigest, std::size_t>, std::string> cut(const platform::Path& file);

    // Once every file is cut: waits for the compression, then stores the
    // chunk list of file `n` unless the folder has it; what the entry names.
    Expected<void, std::string> finish_chunks();
    Expected<ChunksRef, std::string> store_list(std::size_t n);

    ChunkTally tally() const;

private:
    struct Job {
        std::string sha256;
        std::string bytes;
    };
    // A chunk's object: its stored size once known.
    struct Known {
        std::optional<std::uint32_t> stored_size;
    };
    void compress_jobs();
    // Records a chunk; true when it must be compressed and stored.
    bool claim(const std::string& sha256);
    void fail(std::string why);

    ObjectStore& store_;
    platform::Path folder_;
    int level_;
    ChunkParams params_;

    mutable std::mutex lock_;
    std::condition_variable job_ready_, room_ready_;
    std::deque<Job> jobs_;
    std::size_t max_jobs_;
    bool stopping_ = false;
    std::optional<std::string> failure_;
    std::map<std::string, Known> known_;
    std::vector<std::vector<ChunkRecord>> files_;  // records without stored sizes yet
    ChunkTally tally_;
    std::vector<std::thread> threads_;
};

}  // namespace quenwold::publish
