/*
 * Converts between UTC timestamps as text and signed seconds since 1970-01-01. Parsing reads the
 * fields from left to right, checks their ranges and combines a day number with the time of day;
 * formatting splits the seconds again and turns the days back into a date. Both directions count
 * years from March, which puts the leap day at the end of the year.
 */
#include "quenwold/install/utc_time.hpp"

namespace quenwold {
namespace {

bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12, as it indexes the table; parse_utc_time tests it before calling this.
int days_in_month(std::int64_t year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // January and February belong to the year before. 1970-01-01 becomes year 1969, era 4, yoe
    // 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
    // era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    int month, day;
};

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365, so the last day of a leap year stays in its
    // year.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March: 0 is March, 10 is January and 11 is February.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

}  // namespace

std::optional<std::int64_t> parse_utc_time(std::string_view text) {
    std::size_t at = 0;
    auto digits = [&](std::size_t n) -> std::optional<int> {
        // at never passes the end of text, so this subtraction can't wrap.
        if (text.size() - at < n) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < n; ++i, ++at) {
            char c = text[at];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    auto mark = [&](std::string_view either) {
        if (at >= text.size() || either.find(text[at]) == std::string_view::npos) return false;
        ++at;
        return true;
    };
    auto year = digits(4);
    if (!year || !mark("-")) return std::nullopt;
    auto month = digits(2);
    if (!month || !mark("-")) return std::nullopt;
    auto day = digits(2);
    if (!day || !mark("Tt")) return std::nullopt;
    auto hour = digits(2);
    if (!hour || !mark(":")) return std::nullopt;
    auto minute = digits(2);
    if (!minute || !mark(":")) return std::nullopt;
    auto second = digits(2);
    if (!second) return std::nullopt;
    // A fraction needs at least one digit and is then dropped: 00:00:00.9Z gives the same result
    // as 00:00:00Z.
    if (mark(".")) {
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return std::nullopt;
    }
    if (!mark("Zz") || at != text.size()) return std::nullopt;
    // A leap second (:60) is allowed, as RFC 3339 allows it; it counts as the next second.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string utc_time_text(std::int64_t seconds) {
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    // The remainder of a negative time is negative. For -1, day 0 and rest -1 become day -1 and
    // rest 86399, which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const Civil date = civil_from_days(days);
    auto two = [](std::int64_t n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    std::string year = std::to_string(date.year < 0 ? -date.year : date.year);
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    return (date.year < 0 ? "-" : "") + year + "-" + two(date.month) + "-" + two(date.day) + "T" +
           two(rest / 3600) + ":" + two(rest / 60 % 60) + ":" + two(rest % 60) + "Z";
}

}  // namespace quenwold
