#pragma once
// What the launcher screen shows for one status snapshot, as plain data.
// The ImGui code in app.cpp only draws this record.

#include <cstdint>
#include <optional>
#include <string>

#include "status.hpp"
#include "ui/palette.hpp"

namespace quenwold {

struct PlayLook {
    bool enabled = false;  // also: Enter starts the game
    palette::Rgb text;
    palette::Rgb fill;
};

struct Screen {
    std::string heading;
    std::string status_line;
    palette::Rgb status_colour;
    std::optional<std::string> detail;  // Unreachable only, small and dim under the status line
    std::optional<float> progress;      // Downloading only, already clamped to [0, 1]
    std::string notes;                  // empty: the box is drawn with nothing in it
    PlayLook play;
    bool retry_shown = false;
};

inline constexpr const char* no_notes_text = "No notes for this version.";

// The bar's fraction: 1 when total is 0, else done / total in f32, clamped.
// The status line's percentage is integer and unclamped; the two may differ.
float progress_fraction(std::uint64_t done, std::uint64_t total);

// The game's name as the heading shows it: ASCII and Latin-1 letters in
// capitals, and, for a name of at most 12 characters, a space after each
// character but the last ("Q U E N W O L D"). Other characters stay as they are.
std::string heading_text(std::string_view game);

Screen describe_screen(const Status& snapshot, std::string_view game);

}  // namespace quenwold
