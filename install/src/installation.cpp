#include "quenwold/install/installation.hpp"

#include <string>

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
    std::vector<const FileEntry*> needed;
    for (const FileEntry& entry : manifest.game)
        if (needs_fetch(release_folder, entry)) needed.push_back(&entry);
    return needed;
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
