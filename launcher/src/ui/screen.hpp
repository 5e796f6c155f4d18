#pragma once
// What the launcher screen shows for one status snapshot, as plain data.
// The ImGui code in app.cpp only draws this record.

#include <cstdint>
#include <optional>
#include <string>

#include "status.hpp"
#include "ui/palette.hpp"
#include "ui/progress_meter.hpp"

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
    std::optional<std::string> advice;  // a line of its own under those: what the player can do or wait for
    std::optional<float> progress;      // Downloading only, already clamped to [0, 1]
    // Downloading only, under the bar: speed and time left, empty until they mean something.
    std::optional<std::string> progress_line;
    std::string notes;  // empty: the box is drawn with nothing in it
    PlayLook play;
    bool retry_shown = false;
    // The Beta tick box, left of Retry, in a build that offers the beta: ticked
    // while the beta is the player's channel, and taking clicks only once a
    // run has ended, since a click starts a run.
    struct BetaBox {
        bool ticked = false;
        bool enabled = false;
        bool operator==(const BetaBox&) const = default;
    };
    std::optional<BetaBox> beta;
};

inline constexpr const char* no_notes_text = "No notes for this version.";
inline constexpr const char* waiting_text = "Another launcher is updating this folder.";
inline constexpr const char* wrong_file_text =
    "The server holds a wrong file; try again later, or tell the game's makers.";
inline constexpr const char* offline_text = "You can play the installed version offline.";

// The bar's fraction: 1 when total is 0, else done / total in f32, clamped.
// The status line's percentage is integer and unclamped; the two may differ.
float progress_fraction(std::uint64_t done, std::uint64_t total);

// The game's name as the heading shows it: ASCII and Latin-1 letters in
// capitals, and, for a name of at most 12 characters, a space after each
// character but the last ("Q U E N W O L D"). Other characters stay as they are.
std::string heading_text(std::string_view game);

// What the window shows for a status, the facts of its run and the download's
// estimate (from estimate_progress); nothing else goes in.
// beta: whether the player is on the beta, in a build that offers one; none: no box.
Screen describe_screen(const Status& snapshot, const RunFacts& facts,
                       const std::optional<ProgressEstimate>& estimate, std::string_view game,
                       std::optional<bool> beta = std::nullopt);
Screen describe_screen(const Status& snapshot, std::string_view game);

// Whether the screen's texts hold a character beyond Latin-1, which only the
// atlas of every glyph can draw. The heading has glyphs of its own in every atlas.
bool needs_every_glyph(const Screen& screen);

}  // namespace quenwold
