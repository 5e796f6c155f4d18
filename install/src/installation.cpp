#include "quenwold/install/installation.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>

#include "quenwold/install/atomic.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/state.hpp"

namespace quenwold {

platform::Path release_folder(const platform::Path& install_root, std::string_view build) {
    return install_root / game_folder_name / platform::path_from_utf8(build);
}

bool needs_fetch(const platform::Path& release_folder, const FileEntry& entry) {
    // Hashed in pieces: a game file may be larger than the memory we can spare.
    auto installed = sha256_file_hex(release_folder / platform::path_from_utf8(entry.path));
    return !installed || *installed != entry.sha256;
}

std::vector<const FileEntry*> files_to_fetch(const platform::Path& release_folder, const Manifest& manifest) {
    return files_to_fetch(release_folder, manifest, std::max(1u, std::thread::hardware_concurrency()));
}

std::vector<const FileEntry*> files_to_fetch(const platform::Path& release_folder, const Manifest& manifest,
                                             unsigned threads) {
    const std::vector<FileEntry>& game = manifest.game;
    // Every start hashes the whole release, so every core takes a share. A
    // file is hashed by one thread from start to end (SHA-256 cannot be
    // split); the largest go first so that no big file is left to finish
    // alone. The manifest's sizes only order the work.
    std::vector<std::size_t> order(game.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return game[a].size > game[b].size; });

    std::vector<char> needed(game.size(), 0);  // one element per thread at a time, so no vector<bool>
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < order.size();)
                needed[order[i]] = needs_fetch(release_folder, game[order[i]]);
        } catch (...) {
            next = order.size();
            std::lock_guard guard(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };

    // The calling thread works too; a helper that cannot be started leaves
    // its share to the others.
    const std::size_t workers = std::min<std::size_t>(std::max(threads, 1u), game.size());
    std::vector<std::thread> helpers;
    helpers.reserve(workers);
    for (std::size_t n = 1; n < workers; ++n) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);

    std::vector<const FileEntry*> result;
    for (std::size_t i = 0; i < game.size(); ++i)
        if (needed[i]) result.push_back(&game[i]);
    return result;
}

Expected<void, UpdateError> install_release(const platform::Path& install_root, const Manifest& manifest,
                                            Fetcher& fetcher, const OnProgress& on_progress) {
    const platform::Path folder = release_folder(install_root, manifest.build);
    const std::vector<const FileEntry*> needed = files_to_fetch(folder, manifest);

    std::uint64_t total = 0;
    for (const FileEntry* entry : needed) total += entry->size;
    std::uint64_t done = 0;

    for (const FileEntry* entry : needed) {
        auto body = fetcher.fetch("files/" + entry->sha256,
                                  [&](std::uint64_t received) { on_progress(done + received, total); });
        if (!body) return unexpected(UpdateError{UpdateError::File{entry->path, body.error()}});
        // The hash alone decides; the manifest's size only weighs the progress.
        if (sha256_hex(*body) != entry->sha256)
            return unexpected(UpdateError{UpdateError::File{entry->path, hash_differs_reason}});
        if (auto written = write_file_atomic(folder / platform::path_from_utf8(entry->path), *body); !written)
            return unexpected(UpdateError{UpdateError::Message{written.error()}});
        done += entry->size;
        on_progress(done, total);
    }

    // The build becomes the installed one only now, with every file in place.
    State old = load_state(install_root);
    if (old.current != manifest.build) {
        if (auto saved = save_state(install_root, State{manifest.build, old.current}); !saved)
            return unexpected(UpdateError{UpdateError::Message{saved.error()}});
    }
    prune_builds(install_root);
    return {};
}

void prune_builds(const platform::Path& install_root) {
    const State state = load_state(install_root);
    const platform::Path game = install_root / game_folder_name;
    auto names = platform::list_dir(game);
    if (!names) return;
    for (const std::string& name : *names) {
        if (name == state.current || name == state.previous) continue;
        // A plain file or a folder in use fails here and simply stays.
        (void)platform::remove_tree(game / platform::path_from_utf8(name));
    }
}

}  // namespace quenwold
