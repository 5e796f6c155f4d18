/*
 * Lengths are multiplied by a scale and rounded, halves away from zero; boxes are then placed in
 * integer arithmetic. No state is shared. rescaled divides by the old scale, so that must not be
 * zero, which usable_content_scale ensures.
 */
#include "ui/scale.hpp"

#include <algorithm>
#include <cmath>

namespace quenwold {
namespace {

int whole(float length) { return static_cast<int>(std::lround(length)); }

}  // namespace

// NaN fails both comparisons and so also becomes 1.
float usable_content_scale(float reported) {
    // Desktops go from 100 % to 500 %; X11 lets a user ask for less than 96 DPI.
    return reported >= 0.5f && reported <= 8.0f ? reported : 1.0f;
}

float scaled(float length, float scale) { return std::round(length * scale); }

PixelSize scaled(PixelSize size, float scale) {
    return {whole(static_cast<float>(size.width) * scale), whole(static_cast<float>(size.height) * scale)};
}

PixelSize rescaled(PixelSize current, float from, float to) {
    // From 1 to 1.5, 520 x 380 becomes 780 x 570, above the scaled minimum of 630 x 450.
    const float ratio = to / from;
    const PixelSize least = scaled(window_min_size, to);
    return {std::max(least.width, whole(static_cast<float>(current.width) * ratio)),
            std::max(least.height, whole(static_cast<float>(current.height) * ratio))};
}

PixelBox resized_about_centre(PixelBox box, PixelSize size, const std::vector<PixelBox>& work_areas) {
    const int centre_x = box.x + box.width / 2, centre_y = box.y + box.height / 2;
    PixelBox next{centre_x - size.width / 2, centre_y - size.height / 2, size.width, size.height};
    for (const PixelBox& area : work_areas) {
        if (centre_x < area.x || centre_x >= area.x + area.width || centre_y < area.y ||
            centre_y >= area.y + area.height)
            continue;
        // The max comes last: in an area from 0 to 1920, a window 2000 wide gets at most -80 from
        // the min, then 0.
        next.x = std::max(area.x, std::min(next.x, area.x + area.width - next.width));
        next.y = std::max(area.y, std::min(next.y, area.y + area.height - next.height));
        break;
    }
    return next;
}

ScreenLayout screen_layout(float scale) {
    ScreenLayout layout;
    // Starts from the defaults at scale 1; a length missing from this list would stay unscaled.
    for (float* length : {&layout.bottom_margin, &layout.central_margin, &layout.notes_margin,
                          &layout.play_min_width, &layout.play_min_height, &layout.progress_height,
                          &layout.progress_min_width, &layout.title_space, &layout.notes_space, &layout.line})
        *length = scaled(*length, scale);
    return layout;
}

}  // namespace quenwold
