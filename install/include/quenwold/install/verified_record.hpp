#pragma once
// The record of verified files, verified.json beside launcher.json: the game
// files of one build as they were when last found to have their hashes, so
// that a start may trust a file whose stamp has not moved since instead of
// reading it again. Written only after the files it names are on the disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwold/expected.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

inline constexpr const char* verified_record_file_name = "verified.json";

struct VerifiedFile {
    std::string path;    // as the manifest names it
    std::string sha256;  // the content it was found to have
    platform::FileStamp stamp;
    bool operator==(const VerifiedFile&) const = default;
};

struct VerifiedRecord {
    std::string build;
    std::int64_t full_check = 0;  // when every file was last hashed: seconds since 1970 UTC
    std::vector<VerifiedFile> files;
    bool operator==(const VerifiedRecord&) const = default;
};

std::string verified_record_text(const VerifiedRecord& record);
// Nothing for text that is not a whole record, or that names a path twice.
std::optional<VerifiedRecord> parse_verified_record(std::string_view text);

// Nothing for a record that is missing, unreadable or damaged: a start then
// hashes every file, as without a record.
std::optional<VerifiedRecord> load_verified_record(const platform::Path& install_root);
// Written through write_file_atomic; a file that already holds this record is left alone.
Expected<void, std::string> save_verified_record(const platform::Path& install_root,
                                                 const VerifiedRecord& record);

}  // namespace quenwold
