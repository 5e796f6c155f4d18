/*
 * Draws small scenes through real ImGui frames, has paint_draw_data turn them into pixels in
 * memory, and compares those pixels with values worked out by hand. The fixture owns the ImGui
 * context and font atlas; its paint method runs one frame from NewFrame to Render and hands the
 * draw data to the painter. The tests then read single pixels, or count those that meet a
 * condition. Coverage, clipping, blending, scaling, text, textures, refused commands and an empty
 * display are checked this way.
 */
#include "ui/painted_frame.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace quenwold {
namespace {

// The background passed to the painter, so a pixel nothing was drawn on reads 0,0,0.
constexpr palette::Rgb black{0, 0, 0};

struct Pixel {
    int r, g, b;
};
// Pixels lie row by row, with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0xC80A14
// gives 200,10,20. Higher bits are ignored. There is no bounds check, so x and y must lie inside
// the frame.
Pixel at(const PaintedFrame& f, int x, int y) {
    const std::uint32_t p = f.pixels[static_cast<std::size_t>(y) * f.width + x];
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
            static_cast<int>(p & 0xFF)};
}
// The tolerance applies to each channel separately and is inclusive; the default of 1 leaves room
// for rounding in the blend.
bool near(Pixel a, Pixel b, int by = 1) {
    return std::abs(a.r - b.r) <= by && std::abs(a.g - b.g) <= by && std::abs(a.b - b.b) <= by;
}
std::string show(Pixel p) {
    return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
}

// One real ImGui frame of the given size whose background list holds what
// `draw` adds; painted the way the window paints its first frame.
class Painted : public ::testing::Test {
protected:
    // Fetching the texels also builds the atlas, which must happen before the first NewFrame. The
    // atlas owns the texels, so texels_ is valid only until TearDown destroys the context.
    void SetUp() override {
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;  // writes nothing where the tests run
        ImGui::GetIO().Fonts->AddFontDefault();
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&texels_, &texture_width_, &texture_height_);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    PaintedFrame paint(ImVec2 size, const std::function<void(ImDrawList&)>& draw, ImVec2 scale = ImVec2(1, 1),
                       std::vector<PaintTexture> more_textures = {}) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = size;
        io.DisplayFramebufferScale = scale;
        // ImGui asserts a positive time step once a frame has been run, and some tests paint
        // several frames in one context.
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        draw(*ImGui::GetBackgroundDrawList());
        ImGui::Render();
        // The font atlas belongs in every list: filled rectangles sample its white texel just as
        // text samples its glyphs. Without it, even a plain rectangle would use a texture the
        // painter was not given.
        std::vector<PaintTexture> textures = {
            {ImGui::GetIO().Fonts->TexID, {texels_, texture_width_, texture_height_}}};
        textures.insert(textures.end(), more_textures.begin(), more_textures.end());
        return paint_draw_data(*ImGui::GetDrawData(), textures, black);
    }

    unsigned char* texels_ = nullptr;
    int texture_width_ = 0, texture_height_ = 0;
};

int count_where(const PaintedFrame& f, const std::function<bool(Pixel)>& pred) {
    int n = 0;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) n += pred(at(f, x, y));
    return n;
}

// A pixel is covered when its centre is inside; on an edge shared by two
// triangles (or two rectangles), exactly one of them has it.
TEST_F(Painted, CoversPixelsByTheirCentresAndSharedEdgesOnce) {
    struct Case {
        const char* what;
        ImVec2 a0, a1, b0, b1;
        int covered;  // pixels of the two translucent rectangles together
    };
    // On half pixels the edges run exactly through pixel centres. The rectangle from 2.5 to 10.5
    // touches nine centres across but may own only eight, and column 10, on the shared edge, must
    // go to one rectangle: 8 * 4 + 6 * 4 = 56. In the last case 2.2 to 2.45 misses the centre at
    // 2.5, so nothing is covered.
    const Case cases[] = {
        {"whole pixels", {2, 3}, {10, 7}, {10, 3}, {16, 7}, 14 * 4},
        {"side by side on half pixels", {2.5f, 3.5f}, {10.5f, 7.5f}, {10.5f, 3.5f}, {16.5f, 7.5f}, 14 * 4},
        {"one above the other on half pixels",
         {2.5f, 3.5f},
         {10.5f, 7.5f},
         {2.5f, 7.5f},
         {10.5f, 11.5f},
         8 * 8},
        {"thinner than a pixel between centres", {2.2f, 3}, {2.4f, 7}, {2.4f, 3}, {2.45f, 7}, 0},
    };
    for (const Case& c : cases) {
        const PaintedFrame f = paint(ImVec2(24, 16), [&c](ImDrawList& list) {
            list.AddRectFilled(c.a0, c.a1, IM_COL32(255, 255, 255, 128));
            list.AddRectFilled(c.b0, c.b1, IM_COL32(255, 255, 255, 128));
        });
        ASSERT_EQ(f.width, 24);
        ASSERT_EQ(f.height, 16);
        EXPECT_EQ(count_where(f, [](Pixel p) { return near(p, {128, 128, 128}); }), c.covered) << c.what;
        // Half-transparent white over black gives 128; a second layer would give about 192, so
        // anything above 140 reveals a pixel owned by two triangles.
        EXPECT_EQ(count_where(f, [](Pixel p) { return p.r > 140; }), 0)
            << c.what << ": a pixel blended twice";
        EXPECT_EQ(count_where(f, [](Pixel p) { return p.r != 0 && !near(p, {128, 128, 128}); }), 0) << c.what;
    }
    // Whole-pixel rectangles cover exactly their pixels.
    const PaintedFrame f = paint(ImVec2(24, 16), [](ImDrawList& list) {
        list.AddRectFilled(ImVec2(2, 3), ImVec2(10, 7), IM_COL32(200, 10, 20, 255));
    });
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            const bool inside = x >= 2 && x < 10 && y >= 3 && y < 7;
            EXPECT_EQ(show(at(f, x, y)), inside ? "200,10,20" : "0,0,0") << x << "," << y;
        }
}

TEST_F(Painted, KeepsToTheClipRectangle) {
    const PaintedFrame f = paint(ImVec2(16, 16), [](ImDrawList& list) {
        list.PushClipRect(ImVec2(4, 5), ImVec2(9, 8));
        // The rectangle fills the whole frame, so only the clip can limit it, to columns 4 to 8
        // and rows 5 to 7.
        list.AddRectFilled(ImVec2(0, 0), ImVec2(16, 16), IM_COL32(255, 255, 255, 255));
        list.PopClipRect();
    });
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(at(f, x, y).r, x >= 4 && x < 9 && y >= 5 && y < 8 ? 255 : 0) << x << "," << y;
}

// Source alpha over what is there; vertex colours interpolated across a
// rectangle; the framebuffer scale applied to positions and clip rectangles.
TEST_F(Painted, BlendsInterpolatesAndScales) {
    PaintedFrame f = paint(ImVec2(8, 8), [](ImDrawList& list) {
        list.AddRectFilled(ImVec2(0, 0), ImVec2(8, 8), IM_COL32(200, 100, 0, 255));
        list.AddRectFilled(ImVec2(0, 0), ImVec2(8, 8), IM_COL32(0, 0, 255, 64));
    });
    // 200 * (1 - 64/255) = 149.8, 100 * 0.749 = 74.9, 255 * 0.251 = 64.
    EXPECT_TRUE(near(at(f, 3, 3), {150, 75, 64})) << show(at(f, 3, 3));

    f = paint(ImVec2(101, 4), [](ImDrawList& list) {
        const ImU32 red = IM_COL32(255, 0, 0, 255), blue = IM_COL32(0, 0, 255, 255);
        // Colours go clockwise from the upper left, so the left edge is red and the right edge
        // blue.
        list.AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(101, 4), red, blue, blue, red);
    });
    // Colour at a pixel centre: red falls from 255 to 0 over the 101 pixels.
    for (int x : {0, 25, 50, 75, 100}) {
        // Sampled at the pixel's centre: for x = 50, t = 50.5 / 101 = 0.5, and both red and blue
        // round to 128.
        const float t = (static_cast<float>(x) + 0.5f) / 101.0f;
        const Pixel want{static_cast<int>(255 * (1 - t) + 0.5f), 0, static_cast<int>(255 * t + 0.5f)};
        EXPECT_TRUE(near(at(f, x, 2), want, 2)) << x << ": " << show(at(f, x, 2)) << " not " << show(want);
    }

    f = paint(
        ImVec2(16, 12),
        [](ImDrawList& list) {
            // Doubled by the scale, the clip ends at column 10 and the rectangle spans columns 4
            // to 20 and rows 6 to 14, leaving columns 4 to 9. An unscaled clip would already stop
            // at column 5.
            list.PushClipRect(ImVec2(0, 0), ImVec2(5, 12));
            list.AddRectFilled(ImVec2(2, 3), ImVec2(10, 7), IM_COL32(255, 255, 255, 255));
            list.PopClipRect();
        },
        ImVec2(2, 2));
    ASSERT_EQ(f.width, 32);
    ASSERT_EQ(f.height, 24);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x)
            EXPECT_EQ(at(f, x, y).r, x >= 4 && x < 10 && y >= 6 && y < 14 ? 255 : 0) << x << "," << y;
}

// Glyphs come from the font texture: ink inside the text's box, never
// outside it, and the same ink wherever the text is put on whole pixels.
TEST_F(Painted, DrawsTextFromTheFontTexture) {
    const char* text = "Quenwold";
    const auto ink = [](Pixel p) { return p.r > 0; };
    ImVec2 size;
    const PaintedFrame f = paint(ImVec2(120, 40), [&](ImDrawList& list) {
        // Measured inside the frame because CalcTextSize needs the current font, which NewFrame
        // sets.
        size = ImGui::CalcTextSize(text);
        list.AddText(ImVec2(10, 10), IM_COL32(255, 255, 255, 255), text);
    });
    const PaintedFrame moved = paint(ImVec2(120, 40), [&](ImDrawList& list) {
        list.AddText(ImVec2(30, 20), IM_COL32(255, 255, 255, 255), text);
    });
    int inside = 0, outside = 0, full = 0, same = 0;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            const Pixel p = at(f, x, y);
            const bool in_box = x >= 10 && x < 10 + size.x && y >= 10 && y < 10 + size.y;
            (in_box ? inside : outside) += ink(p);
            full += p.r == 255;
            // The second text sits 20 pixels right and 10 down. The bounds test keeps at() inside
            // the frame; a box pixel it skipped would be missing from same and fail the last
            // check.
            if (in_box && x + 20 < moved.width && y + 10 < moved.height)
                same += at(moved, x + 20, y + 10).r == p.r;
        }
    EXPECT_GT(inside, 60) << "the text's ink";
    EXPECT_EQ(outside, 0);
    EXPECT_GT(full, 30) << "ImGui's bitmap font is solid ink";
    // Blank pixels of the box are compared as well as ink, so the count must reach the box's full
    // area.
    EXPECT_EQ(same, static_cast<int>(size.x) * static_cast<int>(size.y));
}

// Every texture it is given is sampled; ImGui's reset callback changes
// nothing; a texture it was not given and a callback of the program's own
// are painted in the refused colour and named, never skipped.
TEST_F(Painted, PaintsTexturesAndCallbacksOrShowsWhatItRefuses) {
    const std::uint8_t green[] = {0, 200, 0, 255, 0, 200, 0, 255, 0, 200, 0, 255, 0, 200, 0, 255};
    // Only the addresses of these two matter: they serve as distinct texture ids, and their values
    // are not used.
    int own_texture = 0, unknown_texture = 0;
    const PaintTexture given{&own_texture, {green, 2, 2}};
    const ImDrawCallback own_callback = [](const ImDrawList*, const ImDrawCmd*) {};
    const Pixel refused{refused_colour.r, refused_colour.g, refused_colour.b};
    struct Case {
        const char* what;
        std::function<void(ImDrawList&)> draw;
        Pixel inside;  // at 5,5, in the box 4,4 to 10,10
        std::string refused;
    };
    const Case cases[] = {
        {"a texture it was given",
         [&](ImDrawList& list) { list.AddImage(&own_texture, ImVec2(4, 4), ImVec2(10, 10)); },
         {0, 200, 0},
         ""},
        {"a texture it was not given",
         [&](ImDrawList& list) { list.AddImage(&unknown_texture, ImVec2(4, 4), ImVec2(10, 10)); }, refused,
         "a texture it was not given"},
        {"ImGui's reset of render state",
         [](ImDrawList& list) {
             // The rectangle comes after the reset, so the case also shows that painting carries
             // on past the callback.
             list.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
             list.AddRectFilled(ImVec2(4, 4), ImVec2(10, 10), IM_COL32(0, 0, 255, 255));
         },
         {0, 0, 255},
         ""},
        {"a callback of its own",
         [&](ImDrawList& list) {
             // The callback draws nothing itself; the clip rectangle in force when it is added
             // gives the box where the refused colour must appear.
             list.PushClipRect(ImVec2(4, 4), ImVec2(10, 10));
             list.AddCallback(own_callback, nullptr);
             list.PopClipRect();
         },
         refused, "a draw callback"},
    };
    for (const Case& c : cases) {
        const PaintedFrame f = paint(ImVec2(16, 16), c.draw, ImVec2(1, 1), {given});
        EXPECT_EQ(show(at(f, 5, 5)), show(c.inside)) << c.what;
        EXPECT_EQ(show(at(f, 12, 12)), "0,0,0") << c.what << ": outside the box";
        // Empty when everything was painted, so the accepted cases also prove that nothing was
        // reported by mistake.
        EXPECT_EQ(f.refused, c.refused) << c.what;
    }
}

// The list still receives a rectangle, so the empty result comes from the zero display size and
// not from a lack of commands.
TEST_F(Painted, AnEmptyDisplayPaintsNothing) {
    const PaintedFrame f = paint(ImVec2(0, 0), [](ImDrawList& list) {
        list.AddRectFilled(ImVec2(0, 0), ImVec2(8, 8), IM_COL32(255, 255, 255, 255));
    });
    EXPECT_EQ(f.width, 0);
    EXPECT_TRUE(f.pixels.empty());
}

}  // namespace
}  // namespace quenwold
