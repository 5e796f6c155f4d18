#pragma once
// The speed and time left of a download, from the progress the window sees.
// Plain data and free functions; the clock is the caller's.

#include <cstdint>
#include <optional>
#include <string>

namespace quenwold {

struct ProgressMeter {
    bool started = false;
    std::int64_t start_ms = 0;   // the first progress seen
    std::int64_t sample_ms = 0;  // the last sample taken into the rate
    std::uint64_t sample_done = 0;
    std::uint64_t done = 0;  // the last progress seen
    std::uint64_t total = 0;
    double rate = 0.0;  // bytes per millisecond, smoothed
    bool has_rate = false;
};

struct ProgressEstimate {
    double bytes_per_second = 0.0;
    std::optional<std::uint64_t> seconds_left;  // nothing while nothing arrives
};

// Nothing is estimated before this much time since the first progress: the
// first figures of a download say more about its start than about its speed.
inline constexpr std::int64_t estimate_after_ms = 2000;

// Takes in one progress report. A count that goes back (a new run) starts over.
void observe_progress(ProgressMeter& meter, std::uint64_t done, std::uint64_t total, std::int64_t now_ms);

// The smoothed speed and time left, once they mean something.
std::optional<ProgressEstimate> estimate_progress(const ProgressMeter& meter, std::int64_t now_ms);

// "2.4 MB/s, 1 min 5 s left": decimal units, as the status line's megabytes.
std::string progress_estimate_text(const ProgressEstimate& estimate);

}  // namespace quenwold
