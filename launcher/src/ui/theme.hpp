#pragma once
// The launcher's typeface and colours, installed once before the first frame.

struct ImFont;
struct ImGuiIO;
struct ImGuiStyle;

namespace quenwold {

// Text sizes in pixels. Body text is ImGui's default size.
inline constexpr float body_text_size = 13.0f;
inline constexpr float detail_text_size = 11.0f;
inline constexpr float play_text_size = 16.0f;
inline constexpr float title_text_size = 26.0f;

// The embedded DejaVu Sans Mono at each text size, with ImGui's built-in font
// merged in behind it for what DejaVu lacks. Body size comes first, so it is
// the default font. Call before the backend builds its font texture.
void install_typeface(ImGuiIO& io);

// ImGui's dark theme with the launcher's colours.
void install_theme(ImGuiStyle& style);

// The installed font of one of the sizes above; ImGui's default font otherwise.
ImFont* typeface(float size);

}  // namespace quenwold
