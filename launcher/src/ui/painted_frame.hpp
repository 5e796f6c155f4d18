#pragma once
// ImGui's draw data painted on the CPU the way ImGui's OpenGL 3 renderer
// draws it: the same pixel-centre coverage and edge rule, colours
// interpolated across triangles, the font texture sampled bilinearly and
// repeated, blended by source alpha. The window
// shows its first frame this way, so that frame waits for no program the
// OpenGL driver must first compile.

#include <cstdint>
#include <vector>

#include "ui/palette.hpp"

struct ImDrawData;

namespace quenwold {

// ImGui's font atlas as GetTexDataAsRGBA32 gives it: R, G, B, A bytes per texel.
struct TexturePixels {
    const std::uint8_t* rgba = nullptr;
    int width = 0;
    int height = 0;
};

// Rows top down; each pixel 0xAARRGGBB (OpenGL's GL_BGRA with
// GL_UNSIGNED_INT_8_8_8_8_REV), alpha always 255.
struct PaintedFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// The framebuffer is DisplaySize times FramebufferScale, cleared to `clear`
// first; every command samples `texture` (the launcher has no other).
PaintedFrame paint_draw_data(const ImDrawData& data, TexturePixels texture, palette::Rgb clear);

}  // namespace quenwold
