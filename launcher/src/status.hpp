#pragma once
// What an update run has to say, and how it reaches the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace quenwold {

struct Checking {
    bool operator==(const Checking&) const = default;
};
struct UpdatingLauncher {
    bool operator==(const UpdatingLauncher&) const = default;
};
struct Downloading {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const Downloading&) const = default;
};
struct UpToDate {
    std::string version;
    std::string notes;
    bool operator==(const UpToDate&) const = default;
};
struct Unreachable {
    std::string detail;
    bool operator==(const Unreachable&) const = default;
};
struct Unsigned {
    bool operator==(const Unsigned&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
struct StartingNewLauncher {
    bool operator==(const StartingNewLauncher&) const = default;
};

using Status = std::variant<Checking, UpdatingLauncher, Downloading, UpToDate, Unreachable, Unsigned, Failed,
                            StartingNewLauncher>;

// The one-line text of a status, for the status line and the log; game is
// the game's name, where a text names it.
std::string status_text(const Status& status, std::string_view game);

// Unreachable, Unsigned and Failed: the statuses that offer Retry.
bool is_failure(const Status& status);

// The current status, shared by the window and every update run.
struct StatusCell {
    std::mutex lock;
    Status current = Checking{};
};
using SharedStatusCell = std::shared_ptr<StatusCell>;

// A copy of the current status, taken under the lock.
Status snapshot(StatusCell& cell);
// Replaces the current status under the lock; nothing else.
void replace_status(StatusCell& cell, Status status);

// Asks the window for a new frame; safe from any thread.
struct RepaintHandle {
    std::function<void()> repaint;
    void request_repaint() const {
        if (repaint) repaint();
    }
};

// The window as the screen's actions see it: a RepaintHandle to hand to runs,
// and a way to close the window (main thread only).
struct WindowContext {
    RepaintHandle repaint;
    std::function<void()> close;
};

}  // namespace quenwold
