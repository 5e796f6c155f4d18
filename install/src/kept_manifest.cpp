/*
 * Keeps a release manifest on disk between runs as two files: its raw bytes, and a JSON record of
 * their SHA-256, the signature and the ETag and Last-Modified values of both. Saving writes the
 * manifest before the record. Loading reads the record first, has the manifest bytes verified
 * against its signature and the key, and returns a release only when every check agrees.
 */
#include "quenwold/install/kept_manifest.hpp"

#include "quenwold/install/atomic.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/json.hpp"
#include "quenwold/install/release_record.hpp"
#include "quenwold/install/verify.hpp"

namespace quenwold {
namespace {

// The order matters: parse_signature_record uses a field's index here to pick its target string,
// so both arrays must change together, and the names must match those kept_signature_text writes.
constexpr json::Field signature_fields[] = {
    {"manifest_sha256"},        {"signature"},      {"manifest_etag"},
    {"manifest_last_modified"}, {"signature_etag"}, {"signature_last_modified"},
};

struct SignatureRecord {
    std::string manifest_sha256;
    KeptPair pair;
};

// Gives nothing on a read error or when finish fails, so a half-filled record never reaches the
// caller.
std::optional<SignatureRecord> parse_signature_record(std::string_view text) {
    json::Reader r(text);
    SignatureRecord record;
    std::string* const fields[] = {
        &record.manifest_sha256,
        &record.pair.signature,
        &record.pair.manifest_validators.etag,
        &record.pair.manifest_validators.last_modified,
        &record.pair.signature_validators.etag,
        &record.pair.signature_validators.last_modified,
    };
    auto read = r.read_record({"struct KeptSignature", signature_fields},
                              [&](std::size_t field) -> json::Result<void> {
                                  auto value = r.read_string();
                                  if (!value) return unexpected(std::move(value).error());
                                  *fields[field] = std::move(*value);
                                  return {};
                              });
    if (!read || !r.finish()) return std::nullopt;
    return record;
}

}  // namespace

// The same pair gives the same text, which lets save_kept_manifest compare whole files to see
// whether anything changed.
std::string kept_signature_text(const KeptPair& pair) {
    return "{\n  \"manifest_sha256\": " + json::quoted(sha256_hex(pair.manifest_bytes)) +
           ",\n  \"signature\": " + json::quoted(pair.signature) +
           ",\n  \"manifest_etag\": " + json::quoted(pair.manifest_validators.etag) +
           ",\n  \"manifest_last_modified\": " + json::quoted(pair.manifest_validators.last_modified) +
           ",\n  \"signature_etag\": " + json::quoted(pair.signature_validators.etag) +
           ",\n  \"signature_last_modified\": " + json::quoted(pair.signature_validators.last_modified) +
           "\n}\n";
}

// Each failure gives the same empty result, so a caller cannot tell a missing pair from a rejected
// one. An installed release record must name the same hash; when none can be loaded, that check is
// skipped.
std::optional<KeptRelease> load_kept_manifest(const platform::Path& install_root, std::string_view key,
                                              std::string_view record_file_name) {
    auto record_text = platform::read_file(install_root / kept_signature_file_name);
    if (!record_text) return std::nullopt;
    auto record = parse_signature_record(*record_text);
    if (!record) return std::nullopt;
    auto manifest_bytes = platform::read_file(install_root / kept_manifest_file_name);
    if (!manifest_bytes) return std::nullopt;
    auto verified = verify_kept_manifest(*manifest_bytes, record->pair.signature, key);
    const std::string& hash = verified.sha256;
    // The two files are written separately, so a save that stopped between them can leave a new
    // manifest beside an old record.
    if (hash != record->manifest_sha256) return std::nullopt;
    // Anyone who can write the install folder could have put it there.
    if (auto installed = load_release_record(install_root, record_file_name);
        installed && installed->manifest_sha256 != hash)
        return std::nullopt;
    auto& manifest = verified.manifest;
    if (!manifest) return std::nullopt;
    record->pair.manifest_bytes = std::move(*manifest_bytes);
    // hash refers into verified, so it is copied here; only the manifest member has been moved
    // from.
    return KeptRelease{std::move(record->pair), std::move(*manifest), hash};
}

// Not flushed: a pair a crash empties or loses fails its checks on loading,
// and the next start fetches it whole, as it would without one.
Expected<void, std::string> save_kept_manifest(const platform::Path& install_root, const KeptPair& pair) {
    const platform::Path manifest_file = install_root / kept_manifest_file_name;
    const platform::Path record_file = install_root / kept_signature_file_name;
    const std::string record = kept_signature_text(pair);
    auto old_manifest = platform::read_file(manifest_file);
    // An unreadable old file counts as changed. When only the validators differ, the manifest
    // stays as it is and just the record is rewritten.
    if (!old_manifest || *old_manifest != pair.manifest_bytes) {
        if (auto written = write_file_atomic_unflushed(manifest_file, pair.manifest_bytes); !written)
            return written;
    }
    if (auto old = platform::read_file(record_file); old && *old == record) return {};
    return write_file_atomic_unflushed(record_file, record);
}

}  // namespace quenwold
