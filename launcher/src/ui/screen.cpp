#include "ui/screen.hpp"

#include <algorithm>
#include <variant>

namespace quenwold {

float progress_fraction(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 1.0f;
    float fraction = static_cast<float>(done) / static_cast<float>(total);
    return std::clamp(fraction, 0.0f, 1.0f);
}

Screen describe_screen(const Status& snapshot) {
    Screen screen;
    screen.status_line = status_text(snapshot);
    screen.status_colour = is_failure(snapshot) ? palette::error_text : palette::main_text;
    if (const auto* unreachable = std::get_if<Unreachable>(&snapshot)) screen.detail = unreachable->detail;
    if (const auto* downloading = std::get_if<Downloading>(&snapshot))
        screen.progress = progress_fraction(downloading->done, downloading->total);
    if (const auto* up_to_date = std::get_if<UpToDate>(&snapshot)) {
        screen.notes = up_to_date->notes.empty() ? no_notes_text : up_to_date->notes;
        screen.play = {true, palette::play_text, palette::accent};
    } else {
        screen.play = {false, palette::dim_text, palette::widget};
    }
    screen.retry_shown = is_failure(snapshot);
    return screen;
}

}  // namespace quenwold
