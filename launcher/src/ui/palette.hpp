#pragma once
// The launcher's whole palette in one place: the theme's entries and the
// screen's own colours. All opaque.

#include <cstdint>

namespace quenwold::palette {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb accent{181, 83, 42};       // title, Play when ready, progress, hover, selection
inline constexpr Rgb main_text{184, 178, 162};  // text override, status line, notes
inline constexpr Rgb dim_text{106, 102, 92};    // Logs, "Patch notes", Unreachable detail, Play not ready
inline constexpr Rgb error_text{168, 52, 40};   // status line of a failure
inline constexpr Rgb play_text{230, 224, 208};  // Play text when ready
inline constexpr Rgb widget{42, 39, 34};        // widgets at rest, Play not ready, notes border
inline constexpr Rgb window_fill{16, 15, 13};   // bottom panel, notes box, pop-ups
inline constexpr Rgb panel_fill{12, 11, 10};    // central panel

}  // namespace quenwold::palette
