#pragma once
// The application object the window calls: created once, then one
// draw_frame per frame, everything drawn from one status snapshot.

#include <optional>

#include "status.hpp"
#include "ui/progress_meter.hpp"

namespace quenwold {

struct LauncherApp {
    SharedStatusCell status;  // the window's share; every run holds its own
    ProgressMeter meter;      // fed by the frames drawn while Downloading
    // Set by the last frame while Downloading: the window then draws one a
    // second even without progress, so a stalled download shows its speed falling.
    bool wants_ticks = false;
    // In a build that offers the beta: whether it is the player's channel.
    std::optional<bool> beta;
};

// This frame's input that ImGui's own state cannot give. ImGui 1.86 keeps
// keys as up/down state, so a press and release within one batch of events
// would never show as pressed; the window counts presses itself.
struct FrameInput {
    bool enter_pressed = false;
    float content_scale = 1.0f;  // the atlas's, so that lengths and text agree
};

// Installs the theme at the content scale and creates the cell holding
// Checking. Needs a current ImGui context made with the typeface's atlas
// (build_typeface_atlas) at that scale, which the window builds while it opens.
LauncherApp create_launcher_app(const WindowContext& window, float content_scale = 1.0f);

// Starts the first update run on the app's cell. The window calls it once its
// first frame is on screen: the run's start-up work can wait that long, and the
// first frame shows Checking either way.
void start_first_run(LauncherApp& app, const WindowContext& window);

// Whether the screen the next frame draws needs the atlas of every glyph.
bool screen_needs_every_glyph(const LauncherApp& app);

// Draws the whole screen between ImGui::NewFrame and ImGui::Render.
void draw_frame(LauncherApp& app, const WindowContext& window, const FrameInput& input);

}  // namespace quenwold
