/*
 * Chooses, reports and renews the two values that limit a signed release: its serial and its
 * expiry. Packing relies on next_serial and expiry_in_days, which read and calculate but write
 * nothing. serial_lines turns both values into text and reports an expired release through ok.
 * resign_release verifies the current pair, raises the serial by one, sets the new expiry, and
 * publishes through publish_pair only once the new text has been read back.
 */
#include "release_serial.hpp"

#include <charconv>
#include <limits>

#include "keys.hpp"
#include "manifest_json.hpp"
#include "pack.hpp"
#include "quenwold/install/utc_time.hpp"
#include "quenwold/install/verify.hpp"
#include "release_history.hpp"

namespace quenwold::publish {
namespace {

using platform::display;
using platform::Path;

constexpr std::int64_t seconds_per_day = 86400;
// Keeps the product in expiry_in_days small: 36500 * 86400 is 3153600000, more than 32 bits hold
// as a signed number but far within 64.
constexpr std::int64_t most_days = 36500;

}  // namespace

std::optional<std::int64_t> expiry_in_days(std::string_view days, std::int64_t now) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(days.data(), days.data() + days.size(), n);
    // The whole text must be the number: "7d" stops at the d and is refused, as are "", "0", "-3"
    // and "36501". "30" with now at 1000 gives 1000 + 2592000 = 2593000.
    if (ec != std::errc() || end != days.data() + days.size() || days.starts_with('+') || n < 1 ||
        n > most_days)
        return std::nullopt;
    return now + n * seconds_per_day;
}

Expected<std::uint64_t, std::string> next_serial(const Path& out_dir,
                                                 const std::optional<std::uint64_t>& requested,
                                                 bool allow_lower) {
    const Path file = out_dir / "manifest.json";
    if (!platform::exists(file)) {
        if (requested) return *requested;
        return unexpected(display(out_dir) +
                          " holds no manifest.json: give the serial of this first release with --serial N");
    }
    auto bytes = platform::read_file(file);
    // A manifest that is there but cannot be read or parsed is an error even with a requested
    // serial, so the folder is not taken for a new one.
    if (!bytes) return unexpected(display(file) + ": " + bytes.error());
    auto published = parse_manifest(*bytes);
    if (!published) return unexpected(display(file) + ": not a manifest: " + published.error());
    // There is no earlier serial to compare with, so any requested one is taken.
    if (!published->serial) {
        if (requested) return *requested;
        return unexpected(display(file) + " has no serial: give this release's with --serial N");
    }
    const std::uint64_t before = *published->serial;
    if (!requested) {
        // Guards the addition below, which would wrap to 0.
        if (before == std::numeric_limits<std::uint64_t>::max())
            return unexpected(display(file) + " has the highest serial there is");
        return before + 1;
    }
    // An equal serial is refused too. With 7 published, 8 passes, while 7 and 6 need allow_lower.
    if (*requested <= before && !allow_lower)
        return unexpected("serial " + std::to_string(*requested) + " is not above " + std::to_string(before) +
                          ", the serial of " + display(file) +
                          "; to roll back, pack the old files with a higher serial (--allow-lower-serial "
                          "packs it anyway)");
    return *requested;
}

// ok is only ever set to false here, so the caller must set it to true first and can pass the same
// flag through several checks.
std::vector<std::string> serial_lines(const Manifest& manifest, std::int64_t now, bool& ok) {
    std::string line = manifest.serial ? "serial " + std::to_string(*manifest.serial) : "no serial";
    line += manifest.expires ? ", expires " + utc_time_text(*manifest.expires) : ", never expires";
    std::vector<std::string> lines{line};
    if (!manifest.expires) return lines;
    // The second of the expiry itself still counts as valid; it falls into the warning below with
    // 0 seconds left.
    if (now > *manifest.expires) {
        ok = false;
        lines.push_back("expired: launchers install nothing of it; re-sign it with quenwold-publish resign");
    } else if (*manifest.expires - now < expiry_warning_days * seconds_per_day) {
        lines.push_back("warning: it expires in less than " + std::to_string(expiry_warning_days) +
                        " days; re-sign it with quenwold-publish resign before then");
    }
    return lines;
}

Expected<ResignReport, std::string> resign_release(const Path& key_file, std::int64_t expires,
                                                   const Path& out_dir) {
    auto key = read_key_file(key_file);
    if (!key) return unexpected(key.error());
    const Path manifest_file = out_dir / "manifest.json", signature_file = out_dir / "manifest.json.sig";
    auto bytes = platform::read_file(manifest_file);
    if (!bytes) return unexpected(display(manifest_file) + ": " + bytes.error());
    auto signature = platform::read_file(signature_file);
    if (!signature) return unexpected(display(signature_file) + ": " + signature.error());
    const std::string public_key = public_key_hex(key->get());
    auto published = verify_manifest(*bytes, platform::utf8_lossy(*signature), public_key);
    if (!published) {
        if (auto* invalid = std::get_if<VerifyError::Invalid>(&published.error().kind))
            return unexpected(display(manifest_file) + ": the launcher refuses it: " + invalid->message);
        return unexpected(display(manifest_file) +
                          ": not signed by this key; only a release signed with it is re-signed");
    }
    // Two forms of the same release are carried from here: the one verify_manifest returns, used
    // for the comparison at the end, and the one with chunks, which is written out.
    Manifest manifest = std::move(*published);
    // The chunks it names stay named; a chunks member the launcher could not
    // read (it would fetch those files whole) is refused here.
    auto chunked = parse_manifest_with_chunks(*bytes);
    if (!chunked) return unexpected(display(manifest_file) + ": the chunks it names: " + chunked.error());
    Manifest with_chunks = *chunked;
    if (!manifest.serial)
        return unexpected(display(manifest_file) + " has no serial: pack the release again with --serial N");
    if (*manifest.serial == std::numeric_limits<std::uint64_t>::max())
        return unexpected(display(manifest_file) + " has the highest serial there is");
    // Both forms need the same serial and expiry, or the comparison below would fail. The rollout
    // is left alone, so a staged release stays staged.
    manifest.serial = *manifest.serial + 1;
    manifest.expires = expires;
    with_chunks.serial = manifest.serial;
    with_chunks.expires = expires;

    std::string json = manifest_json(with_chunks);
    auto signed_hex = sign_hex(key->get(), json);
    if (!signed_hex) return unexpected(signed_hex.error());
    std::string signature_text = *signed_hex + "\n";
    // Compares with the form without the chunk parse, as that is what verify_manifest gave above.
    // This comes before publish_pair, so a mismatch leaves the folder unchanged.
    if (auto back = verify_manifest(json, signature_text, public_key); !back || *back != manifest)
        return unexpected("the re-signed manifest does not read back as written");
    // The build has not changed, so publish_pair keeps the new pair under its serial but leaves
    // the previous pair alone.
    if (auto r = publish_pair(out_dir, with_chunks, json, signature_text); !r) return unexpected(r.error());
    return ResignReport{std::move(with_chunks)};
}

}  // namespace quenwold::publish
