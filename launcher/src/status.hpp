#pragma once
// What an update run has to say, and how it reaches the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// What the current run has learnt besides its status, for lines of their
// own on the screen; never part of a status text or the log.
enum class NextStep {
    none,
    wrong_file_on_server,  // a fetched file's hash differs from the signed manifest's
};
struct RunFacts {
    std::optional<std::string> notes;  // the release's notes, from the moment its manifest verifies
    bool waiting_for_other_launcher = false;
    NextStep next_step = NextStep::none;  // for the failure the run ends with
    bool offline_play = false;            // the installed build may be played without the server
    bool operator==(const RunFacts&) const = default;
};

// The current status, shared by the window and every update run.
struct StatusCell {
    std::mutex lock;
    Status current = Checking{};
    RunFacts facts;
};
using SharedStatusCell = std::shared_ptr<StatusCell>;

// A copy of the current status, taken under the lock.
Status snapshot(StatusCell& cell);
// Replaces the current status under the lock; nothing else.
void replace_status(StatusCell& cell, Status status);

struct CellView {
    Status status;
    RunFacts facts;
};
// The status and the facts beside it, taken together under the lock.
CellView view(StatusCell& cell);
// Changes the facts under the lock.
void change_facts(StatusCell& cell, const std::function<void(RunFacts&)>& change);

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
