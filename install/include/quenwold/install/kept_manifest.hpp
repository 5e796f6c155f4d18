#pragma once
// The installed release's manifest and signature, kept in the install root:
// what tells the server which pair the launcher holds, and what the next
// release is compared with (which files moved, which a hotfix dropped).

#include <optional>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"
#include "quenwold/install/fetcher.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/install/release_record.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

// The manifest's exact bytes, and beside it a record of the signature, the
// manifest's SHA-256 and both answers' validators. Written in this order, so
// that a run that stops between the two leaves a record that names another
// manifest, which is then ignored.
inline constexpr const char* kept_manifest_file_name = "manifest.json";
inline constexpr const char* kept_signature_file_name = "manifest.sig.json";

struct KeptPair {
    std::string manifest_bytes;
    std::string signature;
    Validators manifest_validators;
    Validators signature_validators;
    bool operator==(const KeptPair&) const = default;
};

struct KeptRelease {
    KeptPair pair;
    Manifest manifest;            // verified again on loading
    std::string manifest_sha256;  // of pair.manifest_bytes, as sha256_hex gives it
};

// The kept pair, trusted only after the same checks as a fetched one: the
// signature verifies against key, and where serial.json records a release,
// the manifest is the one it names. Nothing when a file is missing or
// damaged, or a check fails; the caller then fetches the pair whole.
// record_file_name: the record of the channel asked for.
std::optional<KeptRelease> load_kept_manifest(const platform::Path& install_root, std::string_view key,
                                              std::string_view record_file_name = release_record_file_name);

// Written through write_file_atomic_unflushed; files that hold this pair
// already are left alone. The error names the file.
Expected<void, std::string> save_kept_manifest(const platform::Path& install_root, const KeptPair& pair);

std::string kept_signature_text(const KeptPair& pair);

}  // namespace quenwold
