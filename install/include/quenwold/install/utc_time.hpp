#pragma once
// Times as a manifest writes them: RFC 3339 in UTC, such as "2027-01-20T00:00:00Z".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenwold {

// Seconds since 1970-01-01 00:00:00 UTC (negative before it) of an RFC 3339
// date and time whose offset is "Z". "T" and "Z" may be lower case; a
// fraction of a second is dropped. A numeric offset, even "+00:00", is refused:
// the manifest names UTC in one way only.
std::optional<std::int64_t> parse_utc_time(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ". Years outside 0000 to 9999 are written with the
// year's own digits and a sign when negative; parse_utc_time never yields them.
std::string utc_time_text(std::int64_t seconds);

}  // namespace quenwold
