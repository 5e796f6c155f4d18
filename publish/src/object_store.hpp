#pragma once
// The objects of a served folder, files/<sha256>: each copied in from its
// source in pieces while it is hashed, moved under its hash once complete,
// put on the disk all at once at the end, and taken back when a run fails.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quenwold/expected.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/platform.hpp"

namespace quenwold::publish {

struct FileDigest {
    std::string sha256;
    std::uint64_t size = 0;
};

// The SHA-256 and size of a file, read in pieces. The error names the file.
Expected<FileDigest, std::string> hash_file(const platform::Path& file);

// What stopped a copy: the reading of its source, or the writing of the copy.
struct CopyFailure {
    bool reading = false;
    std::string why;  // the system's text
};

// Copies a file into `to` in pieces, hashing the bytes on their way, so any
// size takes the same memory. Stops at the first failure on either side.
Expected<FileDigest, CopyFailure> copy_hashed(const platform::Path& from, platform::NewFile& to);

// Runs work(0) .. work(count - 1) on up to `threads` threads, the calling one
// included. After a failure no further work is started; the failure of the
// lowest index is returned.
Expected<void, std::string> on_threads(std::size_t count, unsigned threads,
                                       const std::function<Expected<void, std::string>(std::size_t)>& work);

class ObjectStore {
public:
    explicit ObjectStore(platform::Path folder);
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;
    // Removes its folder of partial copies (empty by then) and, unless kept,
    // the objects this run added.
    ~ObjectStore();

    // Creates the folder when missing and removes the partial copies of an
    // earlier run that was killed before it could.
    Expected<void, std::string> open();
    // Puts the source in as the object of entry unless an object with that
    // content is there already; true when it was written. A source whose
    // content is no longer the entry's fails, and leaves no object behind.
    // May be called from several threads at once.
    Expected<bool, std::string> put(const FileEntry& entry, const platform::Path& source);
    // Puts bytes in under a name where none stands yet (the caller looked);
    // may be called from several threads at once, for different names.
    Expected<void, std::string> put_bytes(const std::string& name, std::string_view bytes);
    // Puts every object written so far on the disk, before a manifest names them.
    Expected<void, std::string> flush();
    // The run succeeded: what it added stays.
    void keep();

private:
    platform::Path staging_path();

    platform::Path folder_;
    platform::Path staging_;  // where copies are made before they become objects
    std::string run_tag_;
    std::atomic<std::uint64_t> next_staged_{0};
    std::mutex lock_;                      // guards the two lists
    std::vector<platform::Path> added_;    // objects that were not there before
    std::vector<platform::Path> written_;  // every object this run wrote
    bool kept_ = false;
};

}  // namespace quenwold::publish
