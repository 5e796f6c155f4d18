#pragma once
// Rollback and freeze protection: the record of the installed release in
// serial.json, and whether a verified manifest may be installed over it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quenwold/expected.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

inline constexpr const char* release_record_file_name = "serial.json";

// The release last installed with a serial.
struct ReleaseRecord {
    std::uint64_t serial = 0;
    std::string manifest_sha256;  // of the manifest's exact bytes, as sha256_hex gives it
    std::string version;
    std::string notes;
    bool operator==(const ReleaseRecord&) const = default;
};

// The record of a manifest that is being installed; manifest_sha256 as
// sha256_hex gives it for the manifest's exact bytes.
ReleaseRecord release_record(const Manifest& manifest, std::string_view manifest_sha256);

// Nothing for a record that is missing, unreadable or not a record: a damaged
// file must not stop every later update, and serves no attacker, who would
// need the install folder to damage it.
// file_name: serial.json, or the record of another channel (see channel.hpp).
std::optional<ReleaseRecord> load_release_record(const platform::Path& install_root,
                                                 std::string_view file_name = release_record_file_name);
// Written through write_file_atomic; the error names serial.json. A file that
// already holds this record is left alone, so an unchanged release stays
// playable from a folder that cannot be written.
Expected<void, std::string> save_release_record(const platform::Path& install_root,
                                                const ReleaseRecord& record,
                                                std::string_view file_name = release_record_file_name);

std::string release_record_text(const ReleaseRecord& record);
std::optional<ReleaseRecord> parse_release_record(std::string_view text);

// Why a verified manifest is not installed. "The floor" is the recorded serial
// or the build's lowest accepted serial, whichever is higher.
struct InstallIt {
    bool operator==(const InstallIt&) const = default;
};
struct OlderSerial {  // its serial is below the floor
    std::uint64_t serial, floor;
    bool operator==(const OlderSerial&) const = default;
};
struct NoSerial {  // it has none, and the floor is above 0 or a serial is recorded
    std::uint64_t floor;
    bool operator==(const NoSerial&) const = default;
};
struct OtherManifest {  // the recorded serial, but other bytes than the recorded manifest's
    std::uint64_t serial;
    bool operator==(const OtherManifest&) const = default;
};
struct Expired {  // the local clock is past its expiry
    std::int64_t expires;
    bool operator==(const Expired&) const = default;
};
using ReleaseDecision = std::variant<InstallIt, OlderSerial, NoSerial, OtherManifest, Expired>;

// now: seconds since 1970 UTC by the local clock. The serial rules come
// first, so a replayed manifest is told as older even once it has expired.
// manifest_sha256: of the manifest's exact bytes, as sha256_hex gives it.
ReleaseDecision decide_release(const Manifest& manifest, std::string_view manifest_sha256,
                               const std::optional<ReleaseRecord>& record, std::int64_t now,
                               std::uint64_t min_serial);

// The log line of a refusal:
// "not installing release {} (build {}): older than the installed one (serial {} < {})".
std::string refusal_log_line(const Manifest& manifest, const ReleaseDecision& decision);
// The failure text of a refusal when no release is recorded, so there is nothing to play:
// "this release is older than the installed one", or
// "this release expired on {time}; the server has not published a newer one".
std::string refusal_failure_text(const ReleaseDecision& decision);

}  // namespace quenwold
