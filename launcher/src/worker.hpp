#pragma once
// One update run: check the server, verify the release, replace the launcher
// if needed, install the game files; every outcome published as a Status.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"
#include "quenwold/install/download_stop.hpp"
#include "quenwold/install/fetcher.hpp"
#include "quenwold/platform.hpp"
#include "status.hpp"

namespace quenwold {

// Logs the status's text, makes it current, then asks for a frame. The log
// lock and the status lock are taken one after the other, never together.
void publish_status(StatusCell& cell, const RepaintHandle& repaint, Status status);

// When a run last asked for a frame for its progress; one per run, so that
// each run's first progress is drawn.
struct ProgressFrames {
    std::atomic<std::int64_t> last_ms{std::numeric_limits<std::int64_t>::min() / 2};
};

// Makes Downloading{done, total} current and asks for a frame. Called for
// every received piece, so it neither formats nor logs.
void publish_progress(StatusCell& cell, const RepaintHandle& repaint, ProgressFrames& frames,
                      std::uint64_t done, std::uint64_t total);

// Everything a run takes from the world outside it, so tests can run one
// against a local folder.
struct UpdateDeps {
    std::shared_ptr<Fetcher> fetcher;
    std::string manifest_key;
    std::uint64_t min_serial = 0;  // the lowest release serial accepted
    bool trust_verified_files = false;
    unsigned full_check_days = 7;
    // With the server out of reach, the installed build may be played when
    // every file matches its kept, signature-checked manifest.
    bool offline_play = false;
    std::string product;  // a release naming another is refused
    // The channel asked for (a release naming another is refused), where its
    // manifest pair lies under the base URL ("linux-x64/beta/", or empty for
    // the base URL itself), and the record its releases are compared with.
    std::string channel = "live";
    std::string manifest_folder;
    std::string release_record_file = "serial.json";
    std::function<std::optional<platform::Path>()> executable_path;
    std::function<platform::Path()> install_root;
    std::function<Expected<void, std::string>(const platform::Path& program)> start_process;
    // Ends the process at once; only returns when a test stands in for it.
    std::function<void(int status)> exit_process;
    // The wait before the manifest and signature are fetched once more when
    // the signature does not verify.
    unsigned signature_retry_ms = 2000;
    // What closing the window stops in order; none, and the run ends with the process.
    DownloadStop* download_stop = nullptr;
};

// The built-in update server and key, and the real process.
UpdateDeps real_update_deps();

// One whole run on the calling thread. Returns when the run has published its
// last status; after a new launcher has started, the process ends instead.
void run_update(SharedStatusCell cell, RepaintHandle repaint);
void run_update(SharedStatusCell cell, RepaintHandle repaint, UpdateDeps deps);

// Starts run_update on a detached thread of its own and returns at once. Does
// nothing while an earlier run is still under way, so two runs never work on
// the same files at the same time.
void start_update_worker(SharedStatusCell cell, RepaintHandle repaint);
void start_update_worker(SharedStatusCell cell, RepaintHandle repaint, UpdateDeps deps);

// Whether a run started by start_update_worker has not ended yet.
bool update_run_under_way();

// For the window's end: a download under way stops in order (its transfers
// stop, what arrived is written and kept) and is waited for, within a second
// in all; whatever else a run is doing ends with the process.
void stop_download_before_exit();

}  // namespace quenwold
