#include "ui/screen.hpp"

#include <algorithm>
#include <variant>

namespace quenwold {

float progress_fraction(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 1.0f;
    float fraction = static_cast<float>(done) / static_cast<float>(total);
    return std::clamp(fraction, 0.0f, 1.0f);
}

std::string heading_text(std::string_view game) {
    std::size_t characters = 0;
    for (char c : game) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    const bool spaced = characters <= 12;
    std::string heading;
    for (std::size_t i = 0; i < game.size(); ++i) {
        const char c = game[i];
        const auto byte = static_cast<unsigned char>(c);
        // à to þ (but ÷) are U+00E0..U+00FE, two bytes C3 A0..BE; their capitals are 0x20 below.
        const bool latin1_small = byte >= 0xA0 && byte <= 0xBE && byte != 0xB7 && i > 0 &&
                                  static_cast<unsigned char>(game[i - 1]) == 0xC3;
        heading += (c >= 'a' && c <= 'z') || latin1_small ? static_cast<char>(c - 0x20) : c;
        const bool ends_character =
            i + 1 == game.size() || (static_cast<unsigned char>(game[i + 1]) & 0xC0) != 0x80;
        if (spaced && ends_character && i + 1 < game.size()) heading += ' ';
    }
    return heading;
}

Screen describe_screen(const Status& snapshot, const RunFacts& facts,
                       const std::optional<ProgressEstimate>& estimate, std::string_view game,
                       std::optional<bool> beta) {
    Screen screen;
    screen.heading = heading_text(game);
    screen.status_line = status_text(snapshot, game);
    screen.status_colour = is_failure(snapshot) ? palette::error_text : palette::main_text;
    if (const auto* unreachable = std::get_if<Unreachable>(&snapshot)) screen.detail = unreachable->detail;
    if (const auto* downloading = std::get_if<Downloading>(&snapshot)) {
        screen.progress = progress_fraction(downloading->done, downloading->total);
        // The line is there from the start, so the notes box does not jump when it fills.
        screen.progress_line = estimate ? progress_estimate_text(*estimate) : std::string();
    }

    // A fact outlives the status it was meant for (a run's Failed, then a
    // game that will not start): each line stands only beside its own status.
    const bool offline = facts.offline_play && std::holds_alternative<Unreachable>(snapshot);
    if (facts.waiting_for_other_launcher && std::holds_alternative<Checking>(snapshot))
        screen.advice = waiting_text;
    else if (facts.next_step == NextStep::wrong_file_on_server && std::holds_alternative<Failed>(snapshot))
        screen.advice = wrong_file_text;
    else if (offline)
        screen.advice = offline_text;

    const auto* up_to_date = std::get_if<UpToDate>(&snapshot);
    if (up_to_date)
        screen.notes = up_to_date->notes.empty() ? no_notes_text : up_to_date->notes;
    else if (facts.notes)
        screen.notes = facts.notes->empty() ? no_notes_text : *facts.notes;
    if (up_to_date || offline)
        screen.play = {true, palette::play_text, palette::accent};
    else
        screen.play = {false, palette::dim_text, palette::widget};
    screen.retry_shown = is_failure(snapshot);
    if (beta) screen.beta = Screen::BetaBox{*beta, screen.retry_shown || up_to_date != nullptr};
    return screen;
}

Screen describe_screen(const Status& snapshot, std::string_view game) {
    return describe_screen(snapshot, RunFacts{}, std::nullopt, game);
}

bool needs_every_glyph(const Screen& screen) {
    // UTF-8 leads 0xC2 and 0xC3 start U+0080..U+00FF; any higher lead starts a
    // character beyond them.
    const auto beyond = [](const std::string& text) {
        return std::any_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) > 0xC3; });
    };
    return beyond(screen.status_line) || (screen.detail && beyond(*screen.detail)) || beyond(screen.notes);
}

}  // namespace quenwold
