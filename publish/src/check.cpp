#include "check.hpp"

#include <map>
#include <optional>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/verify.hpp"
#include "release_serial.hpp"
#include "text.hpp"

namespace quenwold::publish {
namespace {

using platform::Path;

// The launcher's status texts for the outcomes that can be read off a folder.
constexpr const char* unreachable_text = "Can't reach the Quenwold server";
constexpr const char* unsigned_text = "This update is not signed by Quenwold. Not installing it.";
constexpr const char* failed_prefix = "The update failed: ";

// The name the launcher would ask the server for is only opened here when it
// is a plain digest; any other text can never match its content anyway.
bool is_digest(std::string_view sha) {
    return sha.size() == 64 && sha.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

CheckReport check_release(const Path& out_dir, std::string_view key_hex) {
    CheckReport report;
    std::string bodies[2];
    const char* names[2] = {"manifest.json", "manifest.json.sig"};
    for (int i = 0; i < 2; ++i) {
        auto read = platform::read_file(out_dir / names[i]);
        if (!read) {
            // A server serving this folder could not deliver the file.
            report.lines = {unreachable_text, platform::display(out_dir / names[i]) + ": " + read.error()};
            return report;
        }
        bodies[i] = std::move(*read);
    }
    auto verified = verify_manifest(bodies[0], platform::utf8_lossy(bodies[1]), key_hex);
    if (!verified) {
        auto* invalid = std::get_if<VerifyError::Invalid>(&verified.error().kind);
        report.lines = {invalid ? failed_prefix + invalid->message : unsigned_text};
        return report;
    }
    const Manifest& manifest = *verified;
    report.lines.push_back("release " + manifest.version + " (build " + manifest.build + ")");
    report.ok = true;
    for (std::string& line :
         serial_lines(manifest, static_cast<std::int64_t>(platform::unix_time_seconds()), report.ok))
        report.lines.push_back(std::move(line));

    // The launcher's file first, as the launcher checks it first; objects
    // shared by several entries are hashed once.
    std::vector<const FileEntry*> entries{&manifest.launcher};
    for (const FileEntry& entry : manifest.game) entries.push_back(&entry);
    std::map<std::string, std::optional<std::string>> hashes;
    for (const FileEntry* entry : entries) {
        auto [at, fresh] = hashes.try_emplace(entry->sha256);
        if (fresh && is_digest(entry->sha256))
            at->second = sha256_file_hex(out_dir / "files" / entry->sha256);
        const std::optional<std::string>& found = at->second;
        bool missing = is_digest(entry->sha256) && !found;
        if (found == entry->sha256) continue;
        report.ok = false;
        report.lines.push_back((missing ? "missing: " : "wrong: ") + entry->path + " (files/" +
                               entry->sha256 + ")");
    }
    return report;
}

}  // namespace quenwold::publish
