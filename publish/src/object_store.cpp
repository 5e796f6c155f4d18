#include "object_store.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "quenwold/install/hash.hpp"

namespace quenwold::publish {
namespace {

using platform::display;
using platform::Path;

// Large enough that a system call costs little next to hashing the piece.
constexpr std::size_t piece_size = std::size_t{1} << 20;

// Files are copied into a folder of their own and moved among the objects
// when complete: a small folder takes the creation and removal of names far
// faster than one that holds every object (measured on ext4: 10,000 small
// objects packed in about three quarters of the time). No object (64
// hexadecimal digits) has its name, so what a killed run left there is told
// apart and removed by the next.
constexpr std::string_view staging_folder = "incoming", staging_suffix = ".part";

}  // namespace

Expected<FileDigest, std::string> hash_file(const Path& file) {
    Sha256 hash;
    std::uint64_t size = 0;
    auto read = platform::read_file_pieces(file, piece_size, [&](std::span<const char> piece) {
        hash.update(piece);
        size += piece.size();
    });
    if (!read) return unexpected(display(file) + ": " + read.error());
    std::string hex = hash.hex();
    if (hex.empty()) return unexpected(display(file) + ": out of memory while hashing it");
    return FileDigest{std::move(hex), size};
}

Expected<FileDigest, CopyFailure> copy_hashed(const Path& from, platform::NewFile& to) {
    Sha256 hash;
    std::uint64_t size = 0;
    std::optional<std::string> write_failed;
    auto read = platform::read_file_pieces_while(from, piece_size, [&](std::span<const char> piece) {
        hash.update(piece);
        size += piece.size();
        if (auto r = to.write_all(piece); !r) {
            write_failed = std::move(r).error();
            return false;
        }
        return true;
    });
    if (!read) return unexpected(CopyFailure{true, read.error()});
    if (write_failed) return unexpected(CopyFailure{false, std::move(*write_failed)});
    if (auto r = to.close(); !r) return unexpected(CopyFailure{false, r.error()});
    std::string hex = hash.hex();
    if (hex.empty()) return unexpected(CopyFailure{true, "out of memory while hashing it"});
    return FileDigest{std::move(hex), size};
}

Expected<void, std::string> on_threads(std::size_t count, unsigned threads,
                                       const std::function<Expected<void, std::string>(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::size_t failed_at = count;
    std::string failure;
    auto take_work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            Expected<void, std::string> done;
            try {
                done = work(i);
            } catch (const std::exception& e) {
                done = unexpected(std::string(e.what()));
            }
            if (done) continue;
            next = count;
            std::lock_guard guard(failure_lock);
            if (i < failed_at) failed_at = i, failure = std::move(done).error();
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t n = 1; n < std::min<std::size_t>(std::max(threads, 1u), count); ++n) {
        try {
            helpers.emplace_back(take_work);
        } catch (const std::system_error&) {
            break;  // the others take its share
        }
    }
    take_work();
    for (std::thread& helper : helpers) helper.join();
    if (failed_at < count) return unexpected(std::move(failure));
    return {};
}

ObjectStore::ObjectStore(Path folder) : folder_(std::move(folder)), staging_(folder_ / staging_folder) {
    std::random_device random;
    run_tag_ = std::to_string(random()) + std::to_string(random());
}

ObjectStore::~ObjectStore() {
    // Empty unless a copy could not even be removed; then the next run removes it.
    std::error_code ec;
    std::filesystem::remove(staging_, ec);
    if (kept_) return;
    for (const Path& object : added_) (void)platform::remove_file(object);
}

namespace {

// Removes the ".part" files in a folder: those of a killed run, and in the
// objects folder the "<sha256>.part" files that earlier versions wrote there.
Expected<void, std::string> remove_partial_files(const Path& folder) {
    auto names = platform::list_dir(folder);
    if (!names) return unexpected(display(folder) + ": " + names.error());
    for (const std::string& name : *names) {
        if (!name.ends_with(staging_suffix)) continue;
        Path left = folder / platform::path_from_utf8(name);
        if (auto r = platform::remove_file(left); !r) return unexpected(display(left) + ": " + r.error());
    }
    return {};
}

}  // namespace

Expected<void, std::string> ObjectStore::open() {
    if (auto r = platform::create_dirs(staging_); !r) return unexpected(display(staging_) + ": " + r.error());
    if (auto r = remove_partial_files(staging_); !r) return r;
    return remove_partial_files(folder_);
}

Path ObjectStore::staging_path() {
    return staging_ / (run_tag_ + "-" + std::to_string(next_staged_++) + std::string(staging_suffix));
}

Expected<bool, std::string> ObjectStore::put(const FileEntry& entry, const Path& source) {
    const Path object = folder_ / entry.sha256;
    const bool existed = platform::exists(object);
    if (existed && sha256_file_hex(object) == entry.sha256) return false;

    const Path staged = staging_path();
    auto copied = [&]() -> Expected<FileDigest, CopyFailure> {
        auto file = platform::NewFile::create(staged);
        if (!file) return unexpected(CopyFailure{false, file.error()});
        return copy_hashed(source, *file);
    }();  // the staged file is closed here, so that it can be removed
    auto failed = [&](std::string why) {
        (void)platform::remove_file(staged);
        return unexpected(std::move(why));
    };
    if (!copied)
        return failed((copied.error().reading ? display(source) : display(object)) + ": " +
                      copied.error().why);
    // The object's name is its hash, so content that moved since hashing must not go in under it.
    if (copied->sha256 != entry.sha256 || copied->size != entry.size)
        return failed(display(source) + ": changed while packing; pack again");
    if (auto r = platform::move_over(staged, object); !r) return failed(display(object) + ": " + r.error());

    std::lock_guard guard(lock_);
    if (!existed) added_.push_back(object);
    written_.push_back(object);
    return true;
}

Expected<void, std::string> ObjectStore::put_bytes(const std::string& name, std::string_view bytes) {
    const Path object = folder_ / name, staged = staging_path();
    auto written = [&]() -> Expected<void, std::string> {
        auto file = platform::NewFile::create(staged);
        if (!file) return unexpected(file.error());
        if (auto r = file->write_all(bytes); !r) return r;
        return file->close();
    }();
    if (written) written = platform::move_over(staged, object);
    if (!written) {
        (void)platform::remove_file(staged);
        return unexpected(display(object) + ": " + written.error());
    }
    std::lock_guard guard(lock_);
    added_.push_back(object);
    written_.push_back(object);
    return {};
}

Expected<void, std::string> ObjectStore::flush() {
    std::lock_guard guard(lock_);
    return platform::flush_new_files(folder_, written_);
}

void ObjectStore::keep() { kept_ = true; }

}  // namespace quenwold::publish
