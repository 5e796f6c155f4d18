#include "ui/app.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <variant>

#include "game_start.hpp"
#include "quenwold/install/channel.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/log.hpp"
#include "quenwold/platform.hpp"
#include "settings.hpp"
#include "ui/palette.hpp"
#include "ui/scale.hpp"
#include "ui/screen.hpp"
#include "ui/theme.hpp"
#include "worker.hpp"

namespace quenwold {
namespace {

// Panels: fixed in place, undecorated, square, borderless, never saved.
constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

ImU32 colour32(palette::Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }
ImVec4 colour(palette::Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

// An explicit space on top of ImGui's item spacing.
void add_space(float height) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height); }

void wrapped_text(const std::string& text, palette::Rgb c) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour(c));
    ImGui::PushTextWrapPos(0.0f);
    // Never a format string: the texts come from the server.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// ImGui 1.86 has no link widget. The underline is a filled rectangle of whole
// pixels: AddLine would smear it over two rows.
bool link(const char* label, palette::Rgb c, float thickness) {
    const ImVec2 size = ImGui::CalcTextSize(label);
    const bool clicked = ImGui::InvisibleButton(label, size);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 min = ImGui::GetItemRectMin();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddText(min, colour32(c), label);
    draw->AddRectFilled(ImVec2(min.x, min.y + size.y - thickness), ImVec2(min.x + size.x, min.y + size.y),
                        colour32(c));
    return clicked;
}

// A frame of whole pixels just inside the current window's edge. ImGui
// strokes its borders about a line half a pixel in, which spreads any border
// thicker than one pixel over three blurred rows.
void frame_window(float thickness, palette::Rgb c) {
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 max{min.x + ImGui::GetWindowSize().x, min.y + ImGui::GetWindowSize().y};
    const float t = thickness;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImGui::PushClipRect(min, max, false);
    draw->AddRectFilled(min, ImVec2(max.x, min.y + t), colour32(c));
    draw->AddRectFilled(ImVec2(min.x, max.y - t), max, colour32(c));
    draw->AddRectFilled(ImVec2(min.x, min.y + t), ImVec2(min.x + t, max.y - t), colour32(c));
    draw->AddRectFilled(ImVec2(max.x - t, min.y + t), ImVec2(max.x, max.y - t), colour32(c));
    ImGui::PopClipRect();
}

struct Clicks {
    bool logs = false;
    bool play = false;
    bool retry = false;
    bool beta = false;  // the box was clicked: the player changed channel
};

// The "actions" row along the bottom edge: Logs at the left; Play at the right
// with Retry to its left, and the Beta box left of those. Returns the panel's height, which the central panel
// leaves free.
float draw_bottom_panel(const Screen& screen, const ScreenLayout& layout, Clicks& clicks) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();

    ImGui::PushFont(typeface(play_text_size));
    const ImVec2 play_text = ImGui::CalcTextSize("Play");
    ImGui::PopFont();
    const ImVec2 play_size{std::max(layout.play_min_width, play_text.x + 2.0f * style.FramePadding.x),
                           std::max(layout.play_min_height, play_text.y + 2.0f * style.FramePadding.y)};
    const float retry_width = ImGui::CalcTextSize("Retry").x + 2.0f * style.FramePadding.x;
    const float row_height = std::max({play_size.y, ImGui::GetFrameHeight(), ImGui::GetTextLineHeight()});
    const float height = row_height + 2.0f * layout.bottom_margin;

    ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x, viewport->WorkPos.y + viewport->WorkSize.y - height));
    ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(layout.bottom_margin, layout.bottom_margin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(palette::window_fill));
    ImGui::Begin("actions", nullptr, panel_flags);

    const float top = ImGui::GetCursorPosY();
    const float right = ImGui::GetWindowContentRegionMax().x;
    // Items centred vertically in the row, on whole pixels.
    auto place = [&](float x, float item_height) {
        ImGui::SetCursorPos(ImVec2(x, std::floor(top + (row_height - item_height) / 2.0f)));
    };

    place(ImGui::GetCursorPosX(), ImGui::GetTextLineHeight());
    clicks.logs = link("Logs", palette::dim_text, layout.line);

    const float play_x = right - play_size.x;
    float left_of = play_x;
    if (screen.retry_shown) {
        left_of = play_x - style.ItemSpacing.x - retry_width;
        place(left_of, ImGui::GetFrameHeight());
        clicks.retry = ImGui::Button("Retry", ImVec2(retry_width, 0.0f));
    }
    if (screen.beta) {
        const float box_width =
            ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize("Beta").x;
        place(left_of - style.ItemSpacing.x - box_width, ImGui::GetFrameHeight());
        bool ticked = screen.beta->ticked;
        ImGui::BeginDisabled(!screen.beta->enabled);
        clicks.beta = ImGui::Checkbox("Beta", &ticked);
        ImGui::EndDisabled();
    }

    place(play_x, play_size.y);
    ImGui::PushFont(typeface(play_text_size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour(screen.play.text));
    ImGui::PushStyleColor(ImGuiCol_Button, colour(screen.play.fill));
    // Disabled takes no input; its colours are already the not-ready look, so
    // ImGui's fading must not blend them with the panel.
    ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
    ImGui::BeginDisabled(!screen.play.enabled);
    clicks.play = ImGui::Button("Play", play_size);
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
    ImGui::PopFont();

    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    return height;
}

void draw_central_panel(const Screen& screen, const ScreenLayout& layout, float bottom_height) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(
        ImVec2(viewport->WorkSize.x, std::max(0.0f, viewport->WorkSize.y - bottom_height)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(layout.central_margin, layout.central_margin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour(palette::panel_fill));
    ImGui::Begin("##central", nullptr, panel_flags | ImGuiWindowFlags_NoScrollWithMouse);

    ImGui::PushFont(typeface(title_text_size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour(palette::accent));
    ImGui::TextUnformatted(screen.heading.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    add_space(layout.title_space);

    wrapped_text(screen.status_line, screen.status_colour);
    if (screen.detail) {
        ImGui::PushFont(typeface(detail_text_size));
        wrapped_text(*screen.detail, palette::dim_text);
        ImGui::PopFont();
    }
    if (screen.advice) wrapped_text(*screen.advice, palette::dim_text);
    if (screen.progress) {
        const float width = std::max(layout.progress_min_width, ImGui::GetContentRegionAvail().x);
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, colour(palette::accent));
        ImGui::ProgressBar(*screen.progress, ImVec2(width, layout.progress_height), "");
        ImGui::PopStyleColor();
    }
    if (screen.progress_line) {
        ImGui::PushFont(typeface(detail_text_size));
        // An empty line still takes its height, so nothing below moves when it fills.
        wrapped_text(screen.progress_line->empty() ? std::string(" ") : *screen.progress_line,
                     palette::dim_text);
        ImGui::PopFont();
    }
    add_space(layout.notes_space);

    ImGui::PushStyleColor(ImGuiCol_Text, colour(palette::dim_text));
    ImGui::TextUnformatted("Patch notes");
    ImGui::PopStyleColor();

    // The rest of the panel, however short the text; ImGui shows the scroll
    // bar only once the text is taller than the box.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(layout.notes_margin, layout.notes_margin));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, layout.line);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, colour(palette::window_fill));
    // ImGui keeps the border's room (its scroll bar stays inside it) and
    // draws nothing there; frame_window draws it.
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::BeginChild("notes", ImVec2(0.0f, 0.0f), true);
    frame_window(layout.line, palette::widget);
    wrapped_text(screen.notes, palette::main_text);
    ImGui::EndChild();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);

    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

// The beta is the channel named "beta"; a build that offers it shows the box.
constexpr std::string_view beta_channel = "beta";

std::optional<bool> beta_choice() {
    if (settings::channel.empty() || !channel_allowed(settings::player_channels, beta_channel))
        return std::nullopt;
    return chosen_channel(install_root(), settings::channel, settings::player_channels) == beta_channel;
}

// The player's new channel, kept for every later start, and a run on it.
void change_channel(LauncherApp& app, const WindowContext& window) {
    const bool beta = !app.beta.value_or(false);
    auto saved = save_channel_choice(install_root(), beta ? beta_channel : settings::channel);
    if (!saved) {
        log_line(saved.error());
        return;
    }
    log_line(beta ? "the player chose the beta" : "the player left the beta");
    app.beta = beta;
    start_update_worker(app.status, window.repaint);
}

}  // namespace

LauncherApp create_launcher_app(const WindowContext&, float content_scale) {
    install_theme(ImGui::GetStyle(), content_scale);
    return LauncherApp{std::make_shared<StatusCell>(), ProgressMeter{}, false, beta_choice()};
}

void start_first_run(LauncherApp& app, const WindowContext& window) {
    start_update_worker(app.status, window.repaint);
}

bool screen_needs_every_glyph(const LauncherApp& app) {
    // The progress line is ours and Latin-1, so no estimate is needed here.
    const CellView cell = view(*app.status);
    return needs_every_glyph(
        describe_screen(cell.status, cell.facts, std::nullopt, settings::game_name, app.beta));
}

void draw_frame(LauncherApp& app, const WindowContext& window, const FrameInput& input) {
    const WindowContext frame = window;
    const CellView cell = view(*app.status);
    std::optional<ProgressEstimate> estimate;
    if (const auto* downloading = std::get_if<Downloading>(&cell.status)) {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        observe_progress(app.meter, downloading->done, downloading->total, now);
        estimate = estimate_progress(app.meter, now);
        app.wants_ticks = true;
    } else {
        app.meter = ProgressMeter{};
        app.wants_ticks = false;
    }
    const Screen screen = describe_screen(cell.status, cell.facts, estimate, settings::game_name, app.beta);
    const bool play_ready = screen.play.enabled;

    const ScreenLayout layout = screen_layout(input.content_scale);
    Clicks clicks;
    const float bottom_height = draw_bottom_panel(screen, layout, clicks);
    draw_central_panel(screen, layout, bottom_height);

    if (clicks.logs) {
        if (auto folder = log_dir(settings::game_name)) platform::open_in_file_browser(*folder);
    }
    // A disabled Play never reports a click; Enter counts only while ready.
    if (clicks.play || (play_ready && input.enter_pressed)) start_game(*app.status, frame);
    // start_update_worker itself refuses a second run while one is under way.
    if (clicks.retry) start_update_worker(app.status, frame.repaint);
    // Only taken once a run has ended; a run under way keeps its channel.
    if (clicks.beta && !update_run_under_way()) change_channel(app, frame);
}

}  // namespace quenwold
