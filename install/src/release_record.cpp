/*
 * Keeps a small JSON record of a release and decides with it whether a manifest may be installed.
 * release_record builds the record from a manifest and its hash, and the save and load functions
 * carry it through a file under the install root. decide_release weighs a manifest against that
 * record, a minimum serial and the current time, and the two refusal functions turn its result
 * into text. A record that cannot be read or parsed loads as nothing, and decide_release then has
 * only min_serial to go by.
 */
#include "quenwold/install/release_record.hpp"

#include <algorithm>

#include "quenwold/install/atomic.hpp"
#include "quenwold/install/json.hpp"
#include "quenwold/install/utc_time.hpp"

namespace quenwold {
namespace {

// The order is part of the parser: parse_release_record is handed a position in this table, so 0
// must stay the serial, 1 the hash, 2 the version and 3 the notes.
constexpr json::Field record_fields[] = {{"serial"}, {"manifest_sha256"}, {"version"}, {"notes"}};

// Merges the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the alternative's type. An alternative that no lambda accepts stops the build.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

ReleaseRecord release_record(const Manifest& manifest, std::string_view manifest_sha256) {
    // A manifest without a serial is recorded as 0, which sets no floor for later serials, though
    // the record's mere presence still counts in decide_release.
    return ReleaseRecord{manifest.serial.value_or(0), std::string(manifest_sha256), manifest.version,
                         manifest.notes};
}

std::string release_record_text(const ReleaseRecord& record) {
    // Equal records give equal bytes, which save_release_record relies on when it compares texts.
    return "{\n  \"serial\": " + std::to_string(record.serial) +
           ",\n  \"manifest_sha256\": " + json::quoted(record.manifest_sha256) +
           ",\n  \"version\": " + json::quoted(record.version) +
           ",\n  \"notes\": " + json::quoted(record.notes) + "\n}\n";
}

std::optional<ReleaseRecord> parse_release_record(std::string_view text) {
    json::Reader r(text);
    ReleaseRecord record;
    auto read =
        r.read_record({"struct ReleaseRecord", record_fields}, [&](std::size_t field) -> json::Result<void> {
            if (field == 0) {
                auto serial = r.read_u64();
                if (!serial) return unexpected(std::move(serial).error());
                record.serial = *serial;
                return {};
            }
            auto value = r.read_string();
            if (!value) return unexpected(std::move(value).error());
            (field == 1   ? record.manifest_sha256
             : field == 2 ? record.version
                          : record.notes) = std::move(*value);
            return {};
        });
    // Both the record and the reader's finish must succeed; otherwise the partly filled record is
    // dropped.
    if (!read || !r.finish()) return std::nullopt;
    return record;
}

std::optional<ReleaseRecord> load_release_record(const platform::Path& install_root,
                                                 std::string_view file_name) {
    auto text = platform::read_file(install_root / platform::path_from_utf8(file_name));
    if (!text) return std::nullopt;
    return parse_release_record(*text);
}

Expected<void, std::string> save_release_record(const platform::Path& install_root,
                                                const ReleaseRecord& record, std::string_view file_name) {
    const platform::Path file = install_root / platform::path_from_utf8(file_name);
    const std::string text = release_record_text(record);
    // An unchanged record is not written again. A missing or unreadable file falls through to the
    // write.
    if (auto old = platform::read_file(file); old && *old == text) return {};
    return write_file_atomic(file, text);
}

ReleaseDecision decide_release(const Manifest& manifest, std::string_view manifest_sha256,
                               const std::optional<ReleaseRecord>& record, std::int64_t now,
                               std::uint64_t min_serial) {
    // The higher of the two wins: a recorded serial of 7 with a min_serial of 9 gives a floor of
    // 9, so 8 is refused below and 9 goes on.
    const std::uint64_t floor = std::max(record ? record->serial : 0, min_serial);
    if (!manifest.serial) {
        // With a record present, even one of serial 0, a manifest without a serial is refused;
        // with none, it passes only while min_serial is 0.
        if (record || floor > 0) return NoSerial{floor};
    } else if (*manifest.serial < floor) {
        return OlderSerial{*manifest.serial, floor};
    } else if (record && *manifest.serial == record->serial && manifest_sha256 != record->manifest_sha256) {
        // A second manifest under one serial is a replay of neither; only the
        // very one installed may be seen again.
        return OtherManifest{*manifest.serial};
    }
    // Checked last, so a manifest that is both too old and expired is reported as older. The
    // expiry second itself still installs, and a manifest without an expiry skips this check.
    if (manifest.expires && now > *manifest.expires) return Expired{*manifest.expires};
    return InstallIt{};
}

std::string refusal_log_line(const Manifest& manifest, const ReleaseDecision& decision) {
    std::string reason = std::visit(
        Overloaded{
            [](const InstallIt&) { return std::string(); },
            [](const OlderSerial& d) {
                return "older than the installed one (serial " + std::to_string(d.serial) + " < " +
                       std::to_string(d.floor) + ")";
            },
            [](const NoSerial& d) {
                return "it has no serial, and the installed one has serial " + std::to_string(d.floor);
            },
            [](const OtherManifest& d) {
                return "the installed release has the same serial (" + std::to_string(d.serial) +
                       ") but another manifest";
            },
            [](const Expired& d) { return "it expired on " + utc_time_text(d.expires); },
        },
        decision);
    return "not installing release " + manifest.version + " (build " + manifest.build + "): " + reason;
}

std::string refusal_failure_text(const ReleaseDecision& decision) {
    if (const auto* expired = std::get_if<Expired>(&decision))
        return "this release expired on " + utc_time_text(expired->expires) +
               "; the server has not published a newer one";
    return "this release is older than the installed one";
}

}  // namespace quenwold
