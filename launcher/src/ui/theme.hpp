#pragma once
// The launcher's typeface and colours, installed once before the first frame.

#include <memory>

struct ImFont;
struct ImFontAtlas;
struct ImGuiIO;
struct ImGuiStyle;

namespace quenwold {

// Text sizes in pixels. Body text is ImGui's default size.
inline constexpr float body_text_size = 13.0f;
inline constexpr float detail_text_size = 11.0f;
inline constexpr float play_text_size = 16.0f;
inline constexpr float title_text_size = 26.0f;

// Which glyphs an atlas holds. The screen's own words (title, buttons, "Patch
// notes", the status texts' fixed parts) are ASCII, so an atlas of Latin-1
// alone draws the first frame, and rasterises in a few milliseconds;
// everything DejaVu has (patch notes in any script) takes about 60 ms more and
// a texture many times larger, so that one is built after the first frame.
enum class Glyphs { latin1, all };

// The embedded DejaVu Sans Mono at each text size times the content scale,
// rasterised at that size (scaling a small font up would blur it), with
// ImGui's built-in font merged in behind it (all glyphs only) for what DejaVu lacks. Body size
// comes first, so it is the default font. Call before the backend builds its
// font texture.
void install_typeface(ImGuiIO& io, Glyphs glyphs = Glyphs::all, float content_scale = 1.0f);
void install_typeface(ImFontAtlas& atlas, Glyphs glyphs, float content_scale = 1.0f);

// An atlas with the typeface above, already rasterised, for a context to use
// (ImGui::CreateContext, or ImGuiIO::Fonts between frames). Needs no ImGui
// context, so the window builds it on another thread. content_scale is the
// monitor's (1 when unknown), read after glfwInit.
std::unique_ptr<ImFontAtlas> build_typeface_atlas(Glyphs glyphs, float content_scale);

// ImGui's dark theme with the launcher's colours, its sizes times the content
// scale.
void install_theme(ImGuiStyle& style, float content_scale = 1.0f);

// The installed font of one of the sizes above, whatever the scale it was
// rasterised at; ImGui's default font otherwise.
ImFont* typeface(float size);

}  // namespace quenwold
