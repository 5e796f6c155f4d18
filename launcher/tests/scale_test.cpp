/*
 * Checks the arithmetic that fits the window and its contents to a monitor's scale. A reported
 * scale is first made usable, then window sizes are multiplied by it or converted from one scale
 * to another, and a resized window is placed on a list of monitors. The functions take plain
 * numbers and boxes, so the tests open no window.
 */
#include "ui/scale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quenwold {
namespace {

TEST(ContentScale, NonsenseCountsAsOne) {
    struct Case {
        float reported, usable;
    };
    const Case cases[] = {
        {1.0f, 1.0f},
        {1.25f, 1.25f},
        {1.5f, 1.5f},
        {2.0f, 2.0f},
        {0.75f, 0.75f},  // X11 at 72 DPI
        {0.0f, 1.0f},    // GLFW's answer when the query fails
        {-2.0f, 1.0f},
        {100.0f, 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {std::numeric_limits<float>::infinity(), 1.0f},
    };
    // A NaN that slipped through would fail here, because NaN compares equal to nothing, itself
    // included.
    for (auto [reported, usable] : cases) EXPECT_EQ(usable_content_scale(reported), usable) << reported;
}

TEST(ContentScale, WindowSizesAreWholePixelsInProportion) {
    struct Case {
        float scale;
        PixelSize window, least;
    };
    // The factors are exact in binary and each product is whole, such as 380 * 1.75 = 665, so
    // these rows do not depend on how fractions are rounded.
    const Case cases[] = {
        {1.0f, {520, 380}, {420, 300}},  {1.25f, {650, 475}, {525, 375}}, {1.5f, {780, 570}, {630, 450}},
        {1.75f, {910, 665}, {735, 525}}, {2.0f, {1040, 760}, {840, 600}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scaled(window_size, c.scale), c.window) << c.scale;
        EXPECT_EQ(scaled(window_min_size, c.scale), c.least) << c.scale;
    }
}

TEST(ContentScale, AMovedWindowKeepsThePlayersSizeInProportion) {
    struct Case {
        PixelSize current;
        float from, to;
        PixelSize rescaled;
    };
    const Case cases[] = {
        {{520, 380}, 1.0f, 2.0f, {1040, 760}},
        {{1040, 760}, 2.0f, 1.0f, {520, 380}},
        {{780, 570}, 1.5f, 1.0f, {520, 380}},
        {{700, 500}, 1.0f, 1.5f, {1050, 750}},  // a size the player chose
        {{1000, 900}, 1.25f, 1.0f, {800, 720}},
        {{640, 480}, 1.0f, 1.0f, {640, 480}},
        // Never under the limits of the new scale, whatever the rounding.
        {{630, 450}, 1.5f, 1.25f, {525, 375}},
        {{420, 300}, 1.0f, 1.75f, {735, 525}},
    };
    // The round trip after this loop needs rounding to the nearest pixel. At 1.25 a width of 611
    // becomes 763.75; rounded to 764 it returns as 611.2, hence 611, but cut to 763 it would
    // return as 610.4 and lose a pixel.
    for (const Case& c : cases)
        EXPECT_EQ(rescaled(c.current, c.from, c.to), c.rescaled) << c.from << " -> " << c.to;
    // There and back again comes home.
    for (float to : {1.25f, 1.5f, 1.75f, 2.0f, 3.0f})
        EXPECT_EQ(rescaled(rescaled({611, 433}, 1.0f, to), to, 1.0f), (PixelSize{611, 433})) << to;
}

TEST(ContentScale, AResizedWindowKeepsItsCentreAndItsTitleBarOnTheScreen) {
    // Two monitors side by side, a 1920 x 1080 one at 200 % (its task bar
    // 80 high) left of a 1280 x 1024 one at 100 %.
    const std::vector<PixelBox> monitors = {{0, 0, 1920, 1000}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* what;
        PixelBox box;
        PixelSize size;
        PixelBox placed;
    };
    // The old centre is kept first: growing 528 x 407 to 1048 x 787 moves the corner by -260 and
    // -190, so 600, 300 becomes 340, 110. Then the box is pushed into the monitor that holds the
    // centre. On the border row the centre is at x = 1924, on the right monitor, so the new x of
    // 1660 is raised to 1920. A box too large for its monitor keeps its top left corner visible,
    // and a centre on no monitor leaves the box unclamped.
    const Case cases[] = {
        {"grown in the open", {600, 300, 528, 407}, {1048, 787}, {340, 110, 1048, 787}},
        {"shrunk in the open", {340, 110, 1048, 787}, {528, 407}, {600, 300, 528, 407}},
        // Dropped just past the border with more of it on the right: it stays there.
        {"shrunk on the border", {1400, 200, 1048, 787}, {528, 407}, {1920, 390, 528, 407}},
        {"grown at the top left corner", {0, 0, 528, 407}, {1048, 787}, {0, 0, 1048, 787}},
        {"grown at the bottom right corner", {2660, 600, 528, 407}, {1048, 787}, {2152, 237, 1048, 787}},
        {"larger than the monitor", {2000, 100, 528, 407}, {1600, 1200}, {1920, 0, 1600, 1200}},
        {"its centre on no monitor", {-900, 200, 528, 407}, {1048, 787}, {-1160, 10, 1048, 787}},
    };
    for (const Case& c : cases) EXPECT_EQ(resized_about_centre(c.box, c.size, monitors), c.placed) << c.what;
}

TEST(ContentScale, TheScreensLengthsAreTheFiguresAtOne) {
    const ScreenLayout one = screen_layout(1.0f);
    EXPECT_EQ(one.bottom_margin, 12.0f);
    EXPECT_EQ(one.central_margin, 16.0f);
    EXPECT_EQ(one.notes_margin, 8.0f);
    EXPECT_EQ(one.play_min_width, 120.0f);
    EXPECT_EQ(one.play_min_height, 34.0f);
    EXPECT_EQ(one.progress_height, 6.0f);
    EXPECT_EQ(one.progress_min_width, 96.0f);
    EXPECT_EQ(one.title_space, 6.0f);
    EXPECT_EQ(one.notes_space, 10.0f);
    EXPECT_EQ(one.line, 1.0f);

    // Each length is compared with its figure at scale one, so the figures stand only once, above.
    // The tolerance of half a pixel lets a tie go either way: 34 * 1.25 = 42.5 may become 42 or
    // 43.
    for (float scale : {1.25f, 1.5f, 2.0f, 2.5f}) {
        const ScreenLayout at = screen_layout(scale);
        const float pairs[][2] = {
            {at.bottom_margin, one.bottom_margin},
            {at.central_margin, one.central_margin},
            {at.notes_margin, one.notes_margin},
            {at.play_min_width, one.play_min_width},
            {at.play_min_height, one.play_min_height},
            {at.progress_height, one.progress_height},
            {at.progress_min_width, one.progress_min_width},
            {at.title_space, one.title_space},
            {at.notes_space, one.notes_space},
            {at.line, one.line},
        };
        for (auto [length, figure] : pairs) {
            EXPECT_EQ(length, std::round(length)) << "whole pixels at " << scale;
            EXPECT_LE(std::abs(length - figure * scale), 0.5f) << figure << " at " << scale;
        }
    }
    EXPECT_EQ(screen_layout(2.0f).line, 2.0f);
}

}  // namespace
}  // namespace quenwold
