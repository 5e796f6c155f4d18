#pragma once
// The window's figures at a monitor's content scale. Every length of the
// window is given in pixels at scale 1; on a monitor of another scale (150 %,
// 200 %) each is multiplied by it and rounded to whole pixels, so the window
// looks the same at every scale. At scale 1 the figures are unchanged.

#include <vector>

namespace quenwold {

struct PixelSize {
    int width = 0, height = 0;
    bool operator==(const PixelSize&) const = default;
};
struct PixelBox {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelBox&) const = default;
};

inline constexpr PixelSize window_size{520, 380};
inline constexpr PixelSize window_min_size{420, 300};

// What GLFW reports, made safe to multiply by: 1 for a missing, negative or
// absurd value (a broken driver must not make a window of 0 or 50 000 pixels).
float usable_content_scale(float reported);

// A length at a scale, on whole pixels, so that lines and text stay crisp.
float scaled(float length, float scale);
PixelSize scaled(PixelSize size, float scale);

// The window's size once it is on a monitor of scale `to` after one of scale
// `from`: whatever size the player gave it, in proportion.
PixelSize rescaled(PixelSize current, float from, float to);

// Where a window (its box with the frame) goes when it takes `size`: about
// its centre, and then into the work area that holds the centre, if one
// does, its top left corner last, so the title bar stays within reach. Kept
// at its top left corner instead, a window moved onto a monitor of a lower
// scale could shrink back onto the one it came from, and go to and fro.
PixelBox resized_about_centre(PixelBox box, PixelSize size, const std::vector<PixelBox>& work_areas);

// The screen's own lengths (the style's come from ImGuiStyle::ScaleAllSizes).
struct ScreenLayout {
    float bottom_margin = 12.0f;
    float central_margin = 16.0f;
    float notes_margin = 8.0f;
    float play_min_width = 120.0f, play_min_height = 34.0f;
    float progress_height = 6.0f;
    float progress_min_width = 96.0f;
    float title_space = 6.0f;   // under the title
    float notes_space = 10.0f;  // above "Patch notes"
    float line = 1.0f;          // the notes box border, the Logs underline
};

ScreenLayout screen_layout(float scale);

}  // namespace quenwold
