#pragma once
// One release, as manifest.json describes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwold/expected.hpp"

namespace quenwold {

// A file's chunk list (see chunk_list.hpp): chunks/<sha256>, `size` bytes
// once decompressed.
struct ChunksRef {
    std::string sha256;
    std::uint64_t size = 0;
    bool operator==(const ChunksRef&) const = default;
};

struct FileEntry {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
    // The file cut into chunks, as well as (or instead of) files/<sha256>.
    // Absent for the launcher, which every launcher fetches whole. Read by
    // parse_manifest_with_chunks only; launchers from before chunks skip it.
    std::optional<ChunksRef> chunks = std::nullopt;
    bool operator==(const FileEntry&) const = default;
};

// The most bytes a body of this file may bring: longer than its size is
// allowed (the size only weighs the progress), but not by more than the size
// again, or 64 MiB for a small file; past that it is an attack on the disk.
std::uint64_t body_limit(const FileEntry& entry);

struct Manifest {
    std::string version;
    std::string build;
    std::string notes;
    FileEntry launcher;
    std::vector<FileEntry> game;
    // Rises with every release, so that an older signed manifest is never
    // installed over a newer one. Absent in manifests from before it existed.
    std::optional<std::uint64_t> serial;
    // Seconds since 1970 UTC after which the manifest is no longer accepted
    // (written as RFC 3339, "2027-01-20T00:00:00Z"). Absent: it never expires.
    std::optional<std::int64_t> expires;
    // The product and system the release is for ("windows-x64" or
    // "linux-x64"); a launcher built for another refuses it. Absent in
    // manifests from before them, which every launcher reads as before.
    std::optional<std::string> product;
    std::optional<std::string> platform;
    // The channel the release is published on ("live", "beta"); a launcher
    // asking for another refuses it. Absent: it binds none.
    std::optional<std::string> channel;
    // The share of installs, 0 to 100 percent, that take the release; each
    // install decides by a number of its own. Absent: every install.
    std::optional<std::uint32_t> rollout;
    bool operator==(const Manifest&) const = default;
};

// Reads a manifest document. The error is one line:
// the message, then " at line {} column {}".
Expected<Manifest, std::string> parse_manifest(std::string_view document);
// The same with each game file's `chunks` member read too.
Expected<Manifest, std::string> parse_manifest_with_chunks(std::string_view document);

// Whether a sha256 text has the form of a digest: 64 hexadecimal digits, in
// either case (an upper-case one is still fetched, and never matches). The
// reader takes any text; nothing is named after one of another form, neither
// an object on the server nor a file, so an entry with one fails as a file
// with another hash would, without being asked for.
bool is_sha256_text(std::string_view sha256);

}  // namespace quenwold
