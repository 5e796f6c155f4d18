#pragma once
// Trust: a manifest is accepted only when signed by the built-in key, when
// every file it names stays inside the install, and when no two of its
// entries name one file as Windows compares names (unless their content is
// the same).

#include <string>
#include <string_view>
#include <variant>

#include "quenwold/expected.hpp"
#include "quenwold/install/manifest.hpp"

namespace quenwold {

struct VerifyError {
    // The signature or the key is unusable, or the signature does not verify.
    struct BadSignature {
        bool operator==(const BadSignature&) const = default;
    };
    // The signature verified, but the manifest cannot be read or leaves the install.
    struct Invalid {
        std::string message;
        bool operator==(const Invalid&) const = default;
    };
    std::variant<BadSignature, Invalid> kind;
    bool operator==(const VerifyError&) const = default;
};

Expected<Manifest, VerifyError> verify_manifest(std::string_view manifest_bytes,
                                                std::string_view signature_text, std::string_view key_text);

// The same for a manifest this machine kept, and its SHA-256 (hex): a large
// one is read while two other threads hash it and check its signature, since
// its bytes come from the install folder, not the network, and the start
// waits for all of it. Its hash is worked out even where it fails.
struct KeptVerified {
    std::string sha256;
    Expected<Manifest, VerifyError> manifest;
};
KeptVerified verify_kept_manifest(std::string_view manifest_bytes, std::string_view signature_text,
                                  std::string_view key_text);

// Hexadecimal text (either case, Unicode white space around it allowed) to bytes.
Expected<std::string, std::monostate> decode_hex(std::string_view text);

// Whether a release path stays inside the folder it is joined to.
bool is_safe_path(std::string_view path);

}  // namespace quenwold
