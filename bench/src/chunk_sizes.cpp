// The chunk-size chart: for averages from 16 KiB to 1 MiB (min a quarter, max
// four times the average, as the fixed parameters are), what an update from
// one folder to another costs a player (the stored bytes of the chunks and
// lists the new folder needs and the old lacks), how many objects the new
// folder has and how large its chunk lists are.
//
// Usage: quenwold_chunk_sizes LEVEL OLD NEW [NEW...]; one line per average and NEW.

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quenwold/install/chunk_list.hpp"
#include "quenwold/install/chunker.hpp"
#include "quenwold/install/hash.hpp"

namespace fs = std::filesystem;
using namespace quenwold;

std::size_t compressed(const std::string& bytes, int level);

struct Cut {
    // Every file's chunks in order, with one chunk's bytes kept for those not
    // in `known`, so that only new chunks are compressed.
    std::vector<std::vector<ChunkRecord>> files;
    std::map<std::string, std::string> fresh;
    std::size_t stored = 0;  // every distinct chunk compressed, for a folder cut with known null
};

std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

Cut cut_folder(const fs::path& dir, const ChunkParams& params, const std::set<std::string>* known,
               int level) {
    const auto paths = files_under(dir);
    Cut cut;
    cut.files.resize(paths.size());
    std::mutex lock;
    std::set<std::string> seen;
    std::atomic<std::size_t> next{0}, stored{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < paths.size();) {
            std::vector<ChunkRecord> records;
            std::map<std::string, std::string> fresh;
            Chunker chunker(
                [&](std::span<const char> chunk) {
                    std::string_view bytes(chunk.data(), chunk.size());
                    ChunkRecord r{static_cast<std::uint32_t>(chunk.size()), 0, sha256_hex(bytes)};
                    if (known && !known->contains(r.sha256)) fresh.emplace(r.sha256, bytes);
                    if (!known) {
                        bool first;
                        {
                            std::lock_guard guard(lock);
                            first = seen.insert(r.sha256).second;
                        }
                        if (first) stored += compressed(std::string(bytes), level);
                    }
                    records.push_back(std::move(r));
                },
                params);
            (void)platform::read_file_pieces(paths[i], 1 << 20,
                                             [&](std::span<const char> p) { chunker.feed(p); });
            chunker.finish();
            std::lock_guard guard(lock);
            cut.files[i] = std::move(records);
            cut.fresh.merge(fresh);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned n = 0; n < std::thread::hardware_concurrency(); ++n) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    cut.stored = stored;
    return cut;
}

std::string list_of(const std::vector<ChunkRecord>& file) {
    ChunkList list;
    for (const auto& r : file) list.file_size += r.size;
    list.chunks = file;
    return chunk_list_bytes(list);
}

std::size_t compressed(const std::string& bytes, int level) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    return ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: quenwold_chunk_sizes LEVEL OLD NEW [NEW...]\n");
        return 2;
    }
    const int level = std::atoi(argv[1]);
    for (std::size_t kib = 16; kib <= 1024; kib *= 2) {
        const std::size_t avg = kib << 10;
        const ChunkParams params{avg / 4, avg, avg * 4};
        Cut old = cut_folder(argv[2], params, nullptr, level);
        std::set<std::string> known, old_lists;
        std::size_t old_list_stored = 0;
        for (const auto& file : old.files) {
            for (const auto& r : file) known.insert(r.sha256);
            std::string bytes = list_of(file);
            old_list_stored += compressed(bytes, level);
            old_lists.insert(sha256_hex(bytes));
        }
        for (int n = 3; n < argc; ++n) {
            Cut now = cut_folder(argv[n], params, &known, level);
            // The new chunks compressed on every core.
            std::vector<const std::string*> todo;
            for (const auto& [sha, bytes] : now.fresh) todo.push_back(&bytes);
            std::atomic<std::size_t> next{0}, chunk_bytes{0};
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < std::thread::hardware_concurrency(); ++t)
                threads.emplace_back([&] {
                    for (std::size_t i; (i = next++) < todo.size();)
                        chunk_bytes += compressed(*todo[i], level);
                });
            for (auto& t : threads) t.join();
            std::set<std::string> objects;
            std::uint64_t list_bytes = 0, list_stored = 0, size = 0;
            for (const auto& file : now.files) {
                for (const auto& r : file) objects.insert(r.sha256), size += r.size;
                std::string bytes = list_of(file);
                list_bytes += bytes.size();
                // Only a list that changed is fetched again.
                if (!old_lists.contains(sha256_hex(bytes))) list_stored += compressed(bytes, level);
            }
            const double per_100gb = 100e9 / double(size);
            std::printf("%s\t%zu\t%zu\t%zu\t%zu\t%zu\t%zu\t%.0f\t%.0f\n", argv[n], kib,
                        old.stored + old_list_stored, now.fresh.size(), chunk_bytes.load(),
                        std::size_t(list_stored), objects.size() + now.files.size(),
                        double(objects.size() + now.files.size()) * per_100gb,
                        double(list_bytes) * per_100gb);
            std::fflush(stdout);
        }
    }
}
