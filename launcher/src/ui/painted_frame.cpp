#include "ui/painted_frame.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

// What this painter reads of the draw data is what ImGui 1.86 gives: another
// version may add texture kinds, callbacks or vertex fields it would ignore.
// Check the painter against that version's OpenGL 3 renderer, then raise this.
static_assert(IMGUI_VERSION_NUM == 18600, "painted_frame.cpp was written for ImGui 1.86's draw data");
static_assert(sizeof(ImDrawVert) == 20 && offsetof(ImDrawVert, uv) == 8 && offsetof(ImDrawVert, col) == 16,
              "painted_frame.cpp reads ImGui's own vertex layout");
static_assert(std::is_same_v<ImTextureID, void*>, "painted_frame.cpp names textures by ImGui's own id type");

namespace quenwold {
namespace {

// Positions are snapped to 1/256 of a pixel and coverage is decided on those
// integers, as Mesa's rasterisers do, so edges shared by two triangles are
// neither drawn twice nor missed.
constexpr int subpixel_bits = 8;
constexpr std::int64_t subpixel_one = std::int64_t{1} << subpixel_bits;

struct Colour {
    float r, g, b, a;
};

Colour unpack(ImU32 c) {
    const auto channel = [c](int shift) { return static_cast<float>((c >> shift) & 0xFF) / 255.0f; };
    return {channel(IM_COL32_R_SHIFT), channel(IM_COL32_G_SHIFT), channel(IM_COL32_B_SHIFT),
            channel(IM_COL32_A_SHIFT)};
}

std::uint32_t opaque(palette::Rgb c) {
    return 0xFF000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

// GL_LINEAR with GL_REPEAT, ImGui's OpenGL renderer's texture state.
Colour sample(const TexturePixels& t, float u, float v) {
    if (!t.rgba || t.width <= 0 || t.height <= 0) return {1, 1, 1, 1};
    const float x = u * static_cast<float>(t.width) - 0.5f, y = v * static_cast<float>(t.height) - 0.5f;
    const float fx = std::floor(x), fy = std::floor(y);
    const float wx = x - fx, wy = y - fy;
    const auto wrap = [](long i, int n) { return static_cast<int>(((i % n) + n) % n); };
    const int x0 = wrap(static_cast<long>(fx), t.width), x1 = wrap(static_cast<long>(fx) + 1, t.width);
    const int y0 = wrap(static_cast<long>(fy), t.height), y1 = wrap(static_cast<long>(fy) + 1, t.height);
    const auto texel = [&t](int tx, int ty, int channel) {
        return static_cast<float>(t.rgba[(static_cast<std::size_t>(ty) * t.width + tx) * 4 + channel]) /
               255.0f;
    };
    float out[4];
    for (int ch = 0; ch < 4; ++ch) {
        const float top = texel(x0, y0, ch) * (1 - wx) + texel(x1, y0, ch) * wx;
        const float bottom = texel(x0, y1, ch) * (1 - wx) + texel(x1, y1, ch) * wx;
        out[ch] = top * (1 - wy) + bottom * wy;
    }
    return {out[0], out[1], out[2], out[3]};
}

// GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA onto an opaque pixel.
void blend(std::uint32_t& pixel, const Colour& src) {
    const auto mix = [&src](float s, std::uint32_t shift, std::uint32_t dst) {
        return to_byte(s * src.a + static_cast<float>((dst >> shift) & 0xFF) / 255.0f * (1.0f - src.a));
    };
    pixel = 0xFF000000u | (std::uint32_t{mix(src.r, 16, pixel)} << 16) |
            (std::uint32_t{mix(src.g, 8, pixel)} << 8) | mix(src.b, 0, pixel);
}

Colour modulate(const Colour& a, const Colour& b) { return {a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a}; }

// floor(n / d) for d > 0.
std::int64_t floor_div(std::int64_t n, std::int64_t d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }

struct Box {
    int x0, y0, x1, y1;  // end exclusive
};

// One edge of a counter-clockwise triangle in subpixel units: a pixel (x, y)
// is inside while c - dcdx * x * one + dcdy * y * one > 0.
struct Edge {
    std::int64_t dcdx, dcdy, c;
};

Edge make_edge(std::int64_t xa, std::int64_t ya, std::int64_t xb, std::int64_t yb) {
    Edge e{ya - yb, xa - xb, 0};
    e.c = e.dcdx * xa - e.dcdy * ya;
    // OpenGL's rule for pixel centres on an edge, in these top-down rows:
    // left edges and bottom edges keep them.
    if (e.dcdx < 0 || (e.dcdx == 0 && e.dcdy < 0)) ++e.c;
    return e;
}

// A linear attribute over the triangle, evaluated at pixel centres.
struct Plane {
    float at_origin, ddx, ddy;
    float at(float x, float y) const { return at_origin + ddx * x + ddy * y; }
};

struct Triangle {
    ImVec2 p[3];
    const ImDrawVert* v[3];
};

Plane make_plane(const Triangle& t, float a0, float a1, float a2) {
    const float x10 = t.p[1].x - t.p[0].x, y10 = t.p[1].y - t.p[0].y;
    const float x20 = t.p[2].x - t.p[0].x, y20 = t.p[2].y - t.p[0].y;
    const float det = x10 * y20 - x20 * y10;
    const float ddx = ((a1 - a0) * y20 - (a2 - a0) * y10) / det;
    const float ddy = ((a2 - a0) * x10 - (a1 - a0) * x20) / det;
    return {a0 - ddx * t.p[0].x - ddy * t.p[0].y, ddx, ddy};
}

void fill_box(PaintedFrame& frame, const Box& box, std::uint32_t pixel) {
    for (int y = box.y0; y < box.y1; ++y) {
        std::uint32_t* row = frame.pixels.data() + static_cast<std::size_t>(y) * frame.width;
        std::fill(row + box.x0, row + box.x1, pixel);
    }
}

// Without a texture, the triangle is filled in refused_colour.
void paint_triangle(PaintedFrame& frame, Triangle t, const Box& clip, const TexturePixels* texture) {
    std::int64_t x[3], y[3];
    for (int i = 0; i < 3; ++i) {
        // Centres sit at half pixels; shifted by that, pixel (i, j) is the point (i, j).
        x[i] = std::llround((t.p[i].x - 0.5f) * static_cast<float>(subpixel_one));
        y[i] = std::llround((t.p[i].y - 0.5f) * static_cast<float>(subpixel_one));
    }
    const std::int64_t area = (x[0] - x[1]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[0] - y[1]);
    if (area == 0) return;
    if (area < 0) {
        std::swap(x[0], x[1]);
        std::swap(y[0], y[1]);
        std::swap(t.p[0], t.p[1]);
        std::swap(t.v[0], t.v[1]);
    }
    const Edge edges[3] = {make_edge(x[0], y[0], x[1], y[1]), make_edge(x[1], y[1], x[2], y[2]),
                           make_edge(x[2], y[2], x[0], y[0])};

    const auto pixel_floor = [](std::int64_t v) { return static_cast<int>(floor_div(v, subpixel_one)); };
    const Box box{std::max(clip.x0, pixel_floor(std::min({x[0], x[1], x[2]}))),
                  std::max(clip.y0, pixel_floor(std::min({y[0], y[1], y[2]}))),
                  std::min(clip.x1, pixel_floor(std::max({x[0], x[1], x[2]})) + 1),
                  std::min(clip.y1, pixel_floor(std::max({y[0], y[1], y[2]})) + 1)};
    if (box.x0 >= box.x1 || box.y0 >= box.y1) return;

    // Most of a frame is flat fills of ImGui's white texel: one colour for the
    // whole triangle, worked out once.
    const bool flat = !texture || (t.v[0]->col == t.v[1]->col && t.v[1]->col == t.v[2]->col &&
                                   t.v[0]->uv.x == t.v[1]->uv.x && t.v[1]->uv.x == t.v[2]->uv.x &&
                                   t.v[0]->uv.y == t.v[1]->uv.y && t.v[1]->uv.y == t.v[2]->uv.y);
    const Colour flat_colour =
        texture
            ? modulate(unpack(t.v[0]->col), sample(*texture, t.v[0]->uv.x, t.v[0]->uv.y))
            : Colour{refused_colour.r / 255.0f, refused_colour.g / 255.0f, refused_colour.b / 255.0f, 1.0f};
    const std::uint32_t flat_pixel = 0xFF000000u | (std::uint32_t{to_byte(flat_colour.r)} << 16) |
                                     (std::uint32_t{to_byte(flat_colour.g)} << 8) | to_byte(flat_colour.b);
    Plane planes[6]{};
    if (!flat) {
        float a[6][3];
        for (int i = 0; i < 3; ++i) {
            const Colour c = unpack(t.v[i]->col);
            const float values[6] = {c.r, c.g, c.b, c.a, t.v[i]->uv.x, t.v[i]->uv.y};
            for (int k = 0; k < 6; ++k) a[k][i] = values[k];
        }
        for (int k = 0; k < 6; ++k) planes[k] = make_plane(t, a[k][0], a[k][1], a[k][2]);
    }

    for (int py = box.y0; py < box.y1; ++py) {
        // Each edge bounds the row's run of covered pixels on one side.
        int first = box.x0, last = box.x1 - 1;
        for (const Edge& e : edges) {
            const std::int64_t n = e.c + e.dcdy * py * subpixel_one;  // inside: n - dcdx * one * px > 0
            const std::int64_t k = e.dcdx * subpixel_one;
            if (k == 0) {
                if (n <= 0) last = first - 1;
            } else if (k > 0) {
                last = static_cast<int>(std::min<std::int64_t>(last, floor_div(n - 1, k)));
            } else {
                first = static_cast<int>(std::max<std::int64_t>(first, floor_div(-n, -k) + 1));
            }
        }
        std::uint32_t* row = frame.pixels.data() + static_cast<std::size_t>(py) * frame.width;
        if (first > last) continue;
        if (flat && flat_colour.a >= 1.0f) {
            std::fill(row + first, row + last + 1, flat_pixel);
            continue;
        }
        for (int px = first; px <= last; ++px) {
            if (flat) {
                blend(row[px], flat_colour);
                continue;
            }
            const float cx = static_cast<float>(px) + 0.5f, cy = static_cast<float>(py) + 0.5f;
            const Colour vertex{planes[0].at(cx, cy), planes[1].at(cx, cy), planes[2].at(cx, cy),
                                planes[3].at(cx, cy)};
            blend(row[px], modulate(vertex, sample(*texture, planes[4].at(cx, cy), planes[5].at(cx, cy))));
        }
    }
}

const TexturePixels* find_texture(std::span<const PaintTexture> textures, ImTextureID id) {
    for (const PaintTexture& t : textures)
        if (t.id == id) return &t.pixels;
    return nullptr;
}

void refuse(PaintedFrame& frame, std::string what) {
    if (frame.refused.empty()) frame.refused = std::move(what);
}

}  // namespace

PaintedFrame paint_draw_data(const ImDrawData& data, std::span<const PaintTexture> textures,
                             palette::Rgb clear) {
    PaintedFrame frame;
    frame.width = static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x);
    frame.height = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
    if (frame.width <= 0 || frame.height <= 0) return frame;
    frame.pixels.assign(static_cast<std::size_t>(frame.width) * frame.height, opaque(clear));

    // The OpenGL renderer's projection and viewport, and its scissor boxes
    // with their integer truncation.
    const ImVec2 origin = data.DisplayPos;
    const float sx = static_cast<float>(frame.width) / data.DisplaySize.x;
    const float sy = static_cast<float>(frame.height) / data.DisplaySize.y;
    const ImVec2 clip_scale = data.FramebufferScale;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            // ImGui's own callback asks a renderer to set its state again; this
            // one keeps none between commands. Any other is code for a GPU.
            if (cmd.UserCallback == ImDrawCallback_ResetRenderState) continue;
            if (cmd.UserCallback) refuse(frame, "a draw callback");
            const ImVec2 clip_min((cmd.ClipRect.x - origin.x) * clip_scale.x,
                                  (cmd.ClipRect.y - origin.y) * clip_scale.y);
            const ImVec2 clip_max((cmd.ClipRect.z - origin.x) * clip_scale.x,
                                  (cmd.ClipRect.w - origin.y) * clip_scale.y);
            if (clip_max.x <= clip_min.x || clip_max.y <= clip_min.y) continue;
            const int scissor_x = static_cast<int>(clip_min.x);
            const int scissor_y =
                static_cast<int>(static_cast<float>(frame.height) - clip_max.y);  // from the bottom
            const int scissor_w = static_cast<int>(clip_max.x - clip_min.x);
            const int scissor_h = static_cast<int>(clip_max.y - clip_min.y);
            const Box clip{std::max(0, scissor_x), std::max(0, frame.height - scissor_y - scissor_h),
                           std::min(frame.width, scissor_x + scissor_w),
                           std::min(frame.height, frame.height - scissor_y)};
            if (cmd.UserCallback) {
                if (clip.x0 < clip.x1 && clip.y0 < clip.y1) fill_box(frame, clip, opaque(refused_colour));
                continue;
            }
            const TexturePixels* texture = find_texture(textures, cmd.GetTexID());
            if (!texture) refuse(frame, "a texture it was not given");
            if (clip.x0 >= clip.x1 || clip.y0 >= clip.y1) continue;

            const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
            const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
            for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
                Triangle t;
                for (int k = 0; k < 3; ++k) {
                    t.v[k] = &vertices[indices[i + k]];
                    t.p[k] = ImVec2((t.v[k]->pos.x - origin.x) * sx, (t.v[k]->pos.y - origin.y) * sy);
                }
                paint_triangle(frame, t, clip, texture);
            }
        }
    }
    return frame;
}

}  // namespace quenwold
