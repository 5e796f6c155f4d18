#pragma once
// One release, as manifest.json describes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quenwold/expected.hpp"

namespace quenwold {

struct FileEntry {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
    bool operator==(const FileEntry&) const = default;
};

struct Manifest {
    std::string version;
    std::string build;
    std::string notes;
    FileEntry launcher;
    std::vector<FileEntry> game;
    bool operator==(const Manifest&) const = default;
};

// Reads a manifest document. The error is one line:
// the message, then " at line {} column {}".
Expected<Manifest, std::string> parse_manifest(std::string_view document);

}  // namespace quenwold
