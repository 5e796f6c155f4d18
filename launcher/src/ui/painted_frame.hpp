#pragma once
// ImGui's draw data painted on the CPU the way ImGui's OpenGL 3 renderer
// draws it: the same pixel-centre coverage and edge rule, colours
// interpolated across triangles, textures sampled bilinearly and repeated,
// blended by source alpha. The window paints every frame this way where no
// OpenGL 3.0 context can be made, and shows it through OpenGL 1.1.
//
// Written for ImGui 1.86's draw data (the build stops on another version):
// its vertex layout, texture ids and the one callback ImGui itself emits.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ui/palette.hpp"

struct ImDrawData;

namespace quenwold {

// A texture as GetTexDataAsRGBA32 gives ImGui's font atlas: R, G, B, A bytes
// per texel, rows top down.
struct TexturePixels {
    const std::uint8_t* rgba = nullptr;
    int width = 0;
    int height = 0;
};

// A texture the draw commands may name, by the ImTextureID they name it by.
struct PaintTexture {
    void* id = nullptr;
    TexturePixels pixels;
};

// What a painter cannot paint is shown, not skipped: a command naming a
// texture it was not given is filled in this colour, and a callback other
// than ImGui's reset of render state fills its clip rectangle with it.
inline constexpr palette::Rgb refused_colour{255, 0, 255};

// Rows top down; each pixel 0xAARRGGBB (OpenGL's GL_BGRA with
// GL_UNSIGNED_INT_8_8_8_8_REV), alpha always 255.
struct PaintedFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::string refused;  // empty, or what the first refused command asked for
};

// The framebuffer is DisplaySize times FramebufferScale, cleared to `clear`
// first. A pure function of its arguments.
PaintedFrame paint_draw_data(const ImDrawData& data, std::span<const PaintTexture> textures,
                             palette::Rgb clear);

}  // namespace quenwold
