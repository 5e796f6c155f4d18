/*
 * Feeds a download meter made-up byte counts and clock times, then asks for an estimate at a
 * chosen moment. The time is an argument in milliseconds on both calls, so no test waits for a
 * real clock. The meter keeps its history between reports, so each test uses its own meter and
 * reports in order of rising time. The wording of an estimate is checked apart, from fixed speeds
 * and times.
 */
#include "ui/progress_meter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace quenwold {
namespace {

// Feeds done = rate * t every step ms from t0 up to t1 (inclusive).
void feed(ProgressMeter& meter, double bytes_per_ms, std::uint64_t base, std::int64_t t0, std::int64_t t1,
          std::uint64_t total, std::int64_t step = 50) {
    // The count is base itself at t0, so a feed that follows another must start from the count
    // already reached. A lower base would look like a new run.
    for (std::int64_t t = t0; t <= t1; t += step)
        observe_progress(meter, base + static_cast<std::uint64_t>(bytes_per_ms * static_cast<double>(t - t0)),
                         total, t);
}

TEST(ProgressMeter, NothingBeforeTwoSecondsThenTheSpeedAndTimeLeft) {
    ProgressMeter meter;
    const std::uint64_t total = 100'000'000;
    feed(meter, 1000.0, 0, 10'000, 11'950, total);  // 1 MB/s for 1.95 s
    EXPECT_FALSE(estimate_progress(meter, 11'950)) << "shown before two seconds";
    feed(meter, 1000.0, 2'000'000, 12'000, 14'000, total);
    const auto estimate = estimate_progress(meter, 14'000);
    ASSERT_TRUE(estimate);
    EXPECT_NEAR(estimate->bytes_per_second, 1e6, 1e4);
    ASSERT_TRUE(estimate->seconds_left);
    EXPECT_NEAR(static_cast<double>(*estimate->seconds_left), 96.0, 2.0);  // 96 MB left at 1 MB/s
}

TEST(ProgressMeter, FollowsAChangeOfSpeedSmoothly) {
    ProgressMeter meter;
    const std::uint64_t total = 1'000'000'000;
    feed(meter, 1000.0, 0, 0, 10'000, total);  // 1 MB/s
    // Ten times faster: not at once (one fast moment is not a new speed), but within seconds.
    feed(meter, 10'000.0, 10'000'000, 10'050, 10'550, total);
    // Half a second at the new rate after ten seconds at the old one. An average since the start
    // gives about 1.42 MB/s (15 MB in 10.55 s) and fails the lower bound; the latest rate alone
    // gives 10 MB/s and fails the upper.
    const double soon = estimate_progress(meter, 10'550)->bytes_per_second;
    EXPECT_GT(soon, 1.5e6);
    EXPECT_LT(soon, 5e6);
    feed(meter, 10'000.0, 15'000'000, 10'600, 25'000, total);
    EXPECT_NEAR(estimate_progress(meter, 25'000)->bytes_per_second, 1e7, 2e5);
}

TEST(ProgressMeter, FramesAtUnevenTimesGiveTheSameSpeed) {
    // Frames come when pieces arrive: bursts, then gaps.
    ProgressMeter meter;
    // The count is always 500 bytes per ms: a 10 ms gap brings 5,000 bytes, an 800 ms gap 400,000.
    // A meter that took the reports as evenly spaced would miss the speed.
    const std::int64_t times[] = {0, 10, 20, 400, 410, 900, 1700, 1710, 2300, 2310, 3100, 3900, 4000};
    for (std::int64_t t : times) observe_progress(meter, static_cast<std::uint64_t>(t) * 500, 10'000'000, t);
    EXPECT_NEAR(estimate_progress(meter, 4000)->bytes_per_second, 500'000.0, 1.0);
}

TEST(ProgressMeter, ACountThatGoesBackStartsOver) {
    ProgressMeter meter;
    feed(meter, 1000.0, 0, 0, 5000, 10'000'000);
    ASSERT_TRUE(estimate_progress(meter, 5000));
    observe_progress(meter, 0, 10'000'000, 6000);  // the next run
    EXPECT_FALSE(estimate_progress(meter, 6000));
    EXPECT_FALSE(estimate_progress(meter, 7000)) << "no rate from one report";
}

TEST(ProgressMeter, NoTimeLeftWhileNothingArrives) {
    ProgressMeter meter;
    // The first report is only a starting point. If its 42 bytes counted as having just arrived,
    // the speed would not be exactly 0. With no speed, the 958 bytes left have no finite time.
    for (std::int64_t t = 0; t <= 5000; t += 500) observe_progress(meter, 42, 1000, t);
    const auto estimate = estimate_progress(meter, 5000);
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->bytes_per_second, 0.0);
    EXPECT_FALSE(estimate->seconds_left);
    EXPECT_EQ(progress_estimate_text(*estimate), "0 kB/s");
}

TEST(ProgressMeter, AStallSlowsTheSpeedAndPushesTheEndAway) {
    ProgressMeter meter;
    feed(meter, 1000.0, 0, 0, 5000, 100'000'000);
    const auto before = estimate_progress(meter, 5000);
    // The window draws once a second while nothing arrives.
    for (std::int64_t t = 6000; t <= 15'000; t += 1000) observe_progress(meter, 5'000'000, 100'000'000, t);
    const auto after = estimate_progress(meter, 15'000);
    ASSERT_TRUE(before && after && before->seconds_left && after->seconds_left);
    EXPECT_LT(after->bytes_per_second, before->bytes_per_second / 10);
    EXPECT_GT(*after->seconds_left, *before->seconds_left * 10);
}

TEST(ProgressEstimateText, SpeedInDecimalUnitsAndTimeAsCoarseAsItMatters) {
    struct Case {
        double bytes_per_second;
        std::optional<std::uint64_t> seconds_left;
        const char* text;
    };
    // Speeds under 1 MB/s are cut to whole kB, so 999,999 still reads 999 kB/s. Seconds are shown
    // up to 9 min 59 s; from 600 s on the time is rounded to the nearest minute. So 3,569 s (59.48
    // min) gives 59 min, while 3,570 s (59.5 min) becomes 60 and turns into 1 h 0 min.
    const Case cases[] = {
        {999.0, 5, "0 kB/s, 5 s left"},
        {850'400.0, 59, "850 kB/s, 59 s left"},
        {999'999.0, 0, "999 kB/s, 0 s left"},
        {1'000'000.0, 60, "1.0 MB/s, 1 min 0 s left"},
        {2'449'000.0, 65, "2.4 MB/s, 1 min 5 s left"},
        {12'500'000.0, 599, "12.5 MB/s, 9 min 59 s left"},
        {12'500'000.0, 600, "12.5 MB/s, 10 min left"},
        {12'500'000.0, 3569, "12.5 MB/s, 59 min left"},
        {12'500'000.0, 3570, "12.5 MB/s, 1 h 0 min left"},
        {3'000'000'000.0, 7'384, "3.0 GB/s, 2 h 3 min left"},
        {5'000.0, std::nullopt, "5 kB/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_estimate_text({c.bytes_per_second, c.seconds_left}), c.text) << c.text;
}

}  // namespace
}  // namespace quenwold
