#include "ui/theme.hpp"

#include <imgui.h>

#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

#include "settings.hpp"
#include "ui/palette.hpp"
#include "ui/scale.hpp"
#include "ui/screen.hpp"

namespace quenwold {
namespace embedded {
extern const unsigned char dejavu_sans_mono_ttf[];
extern const std::size_t dejavu_sans_mono_ttf_size;
}  // namespace embedded

namespace {

// Everything below U+FFFF (ImWchar is 16-bit here): the atlas keeps only the
// code points the font has, so patch notes in any script DejaVu covers render.
// The atlas reads these when it is built, so they must outlive the call.
constexpr ImWchar all_ranges[] = {0x0020, 0xFFFF, 0};
// Play is a fixed ASCII word; its large size needs no more.
constexpr ImWchar ascii_ranges[] = {0x0020, 0x007E, 0};

// The title: ASCII and whatever else the heading holds, one range a
// character (the configure allows none beyond U+FFFF).
const ImWchar* title_ranges() {
    static const std::vector<ImWchar> ranges = [] {
        std::vector<ImWchar> r = {0x0020, 0x007E};
        const std::string heading = heading_text(settings::game_name);
        const std::string_view name = heading;
        for (std::size_t i = 0; i < name.size();) {
            const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(name[at]); };
            unsigned c = byte(i);
            std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
            if (i + length > name.size()) break;
            if (length == 2) c = (c & 0x1F) << 6 | (byte(i + 1) & 0x3F);
            if (length == 3) c = (c & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
            if (c > 0x7E) r.insert(r.end(), {static_cast<ImWchar>(c), static_cast<ImWchar>(c)});
            i += length;
        }
        r.push_back(0);
        return r;
    }();
    return ranges.data();
}
constexpr ImWchar latin1_ranges[] = {0x0020, 0x00FF, 0};

// The order the atlas holds them in, body size first.
constexpr float text_sizes[] = {body_text_size, detail_text_size, play_text_size, title_text_size};

void add_size(ImFontAtlas& atlas, float size, const ImWchar* ranges, bool with_fallback) {
    ImFontConfig config;
    // The bytes are static data: the atlas must never free them.
    config.FontDataOwnedByAtlas = false;
    std::snprintf(config.Name, sizeof config.Name, "dejavu-mono, %.0fpx", size);
    void* bytes = const_cast<unsigned char*>(embedded::dejavu_sans_mono_ttf);
    atlas.AddFontFromMemoryTTF(bytes, static_cast<int>(embedded::dejavu_sans_mono_ttf_size), size, &config,
                               ranges);
    // ImGui 1.86 answers "not owned" by taking a private copy (343 KB per
    // size). Point the font back at the embedded bytes: the atlas only reads
    // them while it builds, and frees them only when it owns them.
    ImFontConfig& added = atlas.ConfigData.back();
    if (added.FontData != bytes && added.FontDataOwnedByAtlas) {
        IM_FREE(added.FontData);
        added.FontData = bytes;
        added.FontDataOwnedByAtlas = false;
    }

    if (!with_fallback) return;
    // Merged glyphs never replace ones already there, so this only fills gaps.
    ImFontConfig fallback;
    fallback.MergeMode = true;
    fallback.SizePixels = size;
    // What AddFontDefault uses for its bitmap font when given no config.
    fallback.OversampleH = fallback.OversampleV = 1;
    fallback.PixelSnapH = true;
    atlas.AddFontDefault(&fallback);
}

ImVec4 colour(palette::Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

}  // namespace

void install_typeface(ImGuiIO& io, Glyphs glyphs, float content_scale) {
    install_typeface(*io.Fonts, glyphs, content_scale);
}

void install_typeface(ImFontAtlas& atlas, Glyphs glyphs, float content_scale) {
    const bool all = glyphs == Glyphs::all;
    const ImWchar* text_ranges = all ? all_ranges : latin1_ranges;
    atlas.Clear();
    // DejaVu has every Latin-1 glyph, so the first atlas, built while the
    // window opens, is spared the fallback's merging (a third of its time).
    for (float size : text_sizes) {
        const ImWchar* ranges = size == title_text_size  ? title_ranges()
                                : size == play_text_size ? ascii_ranges
                                                         : text_ranges;
        add_size(atlas, scaled(size, content_scale), ranges, all);
    }
}

std::unique_ptr<ImFontAtlas> build_typeface_atlas(Glyphs glyphs, float content_scale) {
    auto atlas = std::make_unique<ImFontAtlas>();
    install_typeface(*atlas, glyphs, content_scale);
    // What the OpenGL backend asks for when it makes the font texture; the
    // pixels are kept, so that call then finds them ready.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    return atlas;
}

void install_theme(ImGuiStyle& style, float content_scale) {
    // From ImGui's own sizes each time: scaling a scaled style again would
    // compound its rounding.
    style = ImGuiStyle();
    style.ScaleAllSizes(content_scale);
    ImGui::StyleColorsDark(&style);
    ImVec4* colours = style.Colors;
    colours[ImGuiCol_Text] = colour(palette::main_text);
    // ImGui has one fill per widget state for frames and one for buttons.
    colours[ImGuiCol_FrameBg] = colours[ImGuiCol_Button] = colour(palette::widget);
    colours[ImGuiCol_FrameBgHovered] = colours[ImGuiCol_ButtonHovered] = colour(palette::accent);
    colours[ImGuiCol_TextSelectedBg] = colour(palette::accent);
    // The Beta box's tick, in the text's colour: the accent stays Play's.
    colours[ImGuiCol_CheckMark] = colour(palette::main_text);
    colours[ImGuiCol_PopupBg] = colour(palette::window_fill);
    colours[ImGuiCol_WindowBg] = colour(palette::panel_fill);
}

ImFont* typeface(float size) {
    const ImVector<ImFont*>& fonts = ImGui::GetIO().Fonts->Fonts;
    for (int i = 0; i < IM_ARRAYSIZE(text_sizes) && i < fonts.Size; ++i)
        if (text_sizes[i] == size) return fonts[i];
    return nullptr;  // PushFont(nullptr) pushes the default font
}

}  // namespace quenwold
