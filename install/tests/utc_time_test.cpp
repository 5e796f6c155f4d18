/*
 * Holds the reading and writing of UTC times to fixed texts and their seconds since 1970. One
 * table gives parse_utc_time texts to accept and to refuse; a second test sends chosen texts
 * through parse_utc_time and utc_time_text and wants them back unchanged.
 */
#include "quenwold/install/utc_time.hpp"

#include <gtest/gtest.h>

namespace quenwold {
namespace {

TEST(UtcTime, ReadsRfc3339InUtcOnly) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> seconds;
    };
    // A fraction is cut off, not rounded: 9999-12-31T23:59:59.999999Z gives the same 253402300799
    // as without it. An offset of +00:00 is refused though it means the same moment as Z.
    constexpr Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2027-01-20T00:00:00Z", 1800403200},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2000-02-29T12:00:00z", 951825600},
        {"2016-12-31T23:59:60Z", 1483228800},  // a leap second counts as the next one
        {"1969-12-31T23:59:59Z", -1},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"9999-12-31T23:59:59.999999Z", 253402300799},
        {"2027-01-20t00:00:00.5z", 1800403200},
        {"2027-01-20T00:00:00", std::nullopt},
        {"2027-01-20T00:00:00+00:00", std::nullopt},
        {"2027-01-20T00:00:00-00:00", std::nullopt},
        {"2027-01-20 00:00:00Z", std::nullopt},
        {"2027-01-20", std::nullopt},
        {"2027-1-20T00:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2027-13-01T00:00:00Z", std::nullopt},
        {"2027-00-01T00:00:00Z", std::nullopt},
        {"2027-04-31T00:00:00Z", std::nullopt},
        {"2027-01-20T24:00:00Z", std::nullopt},
        {"2027-01-20T00:60:00Z", std::nullopt},
        {"2027-01-20T00:00:61Z", std::nullopt},
        {"2027-01-20T00:00:00.Z", std::nullopt},
        {"2027-01-20T00:00:00ZZ", std::nullopt},
        {" 2027-01-20T00:00:00Z", std::nullopt},
        {"+2027-01-20T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    // An empty optional equals only an empty one, so a refusal cannot pass for the epoch's 0.
    for (const Case& c : cases) EXPECT_EQ(parse_utc_time(c.text), c.seconds) << c.text;
}

// Only texts with one spelling can come back unchanged. 2016-12-31T23:59:60Z could not: it reads
// as 1483228800, which is also 2017-01-01T00:00:00Z.
TEST(UtcTime, WritesWhatItReads) {
    for (std::string_view text : {"1970-01-01T00:00:00Z", "2027-01-20T00:00:00Z", "2024-02-29T23:59:59Z",
                                  "1969-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        auto seconds = parse_utc_time(text);
        ASSERT_TRUE(seconds) << text;
        EXPECT_EQ(utc_time_text(*seconds), text);
    }
}

}  // namespace
}  // namespace quenwold
