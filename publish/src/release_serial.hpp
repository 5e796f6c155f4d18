#pragma once
// A release's serial and expiry: choosing them when packing, renewing them
// when re-signing, and telling them when verifying.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwold/expected.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/platform.hpp"

namespace quenwold::publish {

// Days before its expiry from which verify warns that a release must be re-signed.
inline constexpr int expiry_warning_days = 7;

// A whole number of days from 1 to 36500 after now, as an expiry; nothing when
// the text is not one.
std::optional<std::int64_t> expiry_in_days(std::string_view days, std::int64_t now);

// The serial of the next release packed into out_dir: the requested one, which
// must be above the serial of the manifest already there unless allow_lower;
// without one, one more than that serial. A folder without a manifest, or with
// one that has no serial, needs a requested serial.
Expected<std::uint64_t, std::string> next_serial(const platform::Path& out_dir,
                                                 const std::optional<std::uint64_t>& requested,
                                                 bool allow_lower);

// "serial 7, expires 2027-01-20T00:00:00Z", "serial 7, never expires" or
// "no serial, never expires", and a warning or a refusal when the expiry is
// near or past. ok becomes false when a launcher would refuse the release.
std::vector<std::string> serial_lines(const Manifest& manifest, std::int64_t now, bool& ok);

struct ResignReport {
    Manifest manifest;  // as now published
};

// Signs the release in out_dir again with serial + 1 and the new expiry; the
// objects are not touched. Only a manifest that verifies with the key's own
// public key is re-signed, so a tampered manifest on the server never is.
Expected<ResignReport, std::string> resign_release(const platform::Path& key_file, std::int64_t expires,
                                                   const platform::Path& out_dir);

}  // namespace quenwold::publish
