#include "ui/progress_meter.hpp"

#include <cmath>
#include <cstdio>

namespace quenwold {
namespace {

// Shorter samples are mostly the jitter of when frames happen to be drawn.
constexpr std::int64_t min_sample_ms = 250;
// How fast the smoothed rate follows a change: about 63 % within this time.
constexpr double smoothing_ms = 3000.0;

}  // namespace

void observe_progress(ProgressMeter& meter, std::uint64_t done, std::uint64_t total, std::int64_t now_ms) {
    if (!meter.started || done < meter.done || total != meter.total) {
        meter = ProgressMeter{};
        meter.started = true;
        meter.start_ms = meter.sample_ms = now_ms;
        meter.sample_done = done;
    }
    meter.done = done;
    meter.total = total;
    const std::int64_t elapsed = now_ms - meter.sample_ms;
    if (elapsed < min_sample_ms) return;
    const double sample = static_cast<double>(done - meter.sample_done) / static_cast<double>(elapsed);
    if (!meter.has_rate) {
        meter.rate = sample;
        meter.has_rate = true;
    } else {
        // Weighted by the sample's length, so uneven samples smooth alike.
        const double weight = 1.0 - std::exp(-static_cast<double>(elapsed) / smoothing_ms);
        meter.rate += weight * (sample - meter.rate);
    }
    meter.sample_ms = now_ms;
    meter.sample_done = done;
}

std::optional<ProgressEstimate> estimate_progress(const ProgressMeter& meter, std::int64_t now_ms) {
    if (!meter.started || !meter.has_rate || now_ms - meter.start_ms < estimate_after_ms) return std::nullopt;
    ProgressEstimate estimate{meter.rate * 1000.0, std::nullopt};
    // Below a byte a second the time left would be a number of years.
    if (estimate.bytes_per_second >= 1.0) {
        const std::uint64_t left = meter.done >= meter.total ? 0 : meter.total - meter.done;
        estimate.seconds_left =
            static_cast<std::uint64_t>(std::ceil(static_cast<double>(left) / estimate.bytes_per_second));
    }
    return estimate;
}

std::string progress_estimate_text(const ProgressEstimate& estimate) {
    const double rate = estimate.bytes_per_second;
    char speed[32];
    if (rate >= 1e9)
        std::snprintf(speed, sizeof speed, "%.1f GB/s", rate / 1e9);
    else if (rate >= 1e6)
        std::snprintf(speed, sizeof speed, "%.1f MB/s", rate / 1e6);
    else
        std::snprintf(speed, sizeof speed, "%.0f kB/s", std::floor(rate / 1e3));
    std::string text = speed;
    if (!estimate.seconds_left) return text;
    // Seconds only where they still change the picture.
    const std::uint64_t s = *estimate.seconds_left;
    text += ", ";
    if (s < 60)
        text += std::to_string(s) + " s";
    else if (s < 600)
        text += std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    else if (const std::uint64_t minutes = (s + 30) / 60; minutes < 60)
        text += std::to_string(minutes) + " min";
    else
        text += std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
    return text + " left";
}

}  // namespace quenwold
