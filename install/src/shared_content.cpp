/*
 * Works out which contents need no download, by comparing hashes from manifests and slots.
 * known_contents maps each hash to a path where such a file should be; share_content lets later
 * slots reuse an earlier slot's file.
 */
#include "shared_content.hpp"

#include <string_view>

#include "quenwold/install/installation.hpp"

namespace quenwold {

std::map<std::string, platform::Path> known_contents(const platform::Path& install_root,
                                                     const platform::Path& folder, const Manifest& manifest,
                                                     const std::vector<const FileEntry*>& needed,
                                                     const Manifest* installed) {
    std::map<std::string, platform::Path> known;
    // n walks needed alongside the manifest, so needed must point into manifest.game in the same
    // order. Otherwise n sticks and files still to come are listed as in place.
    for (std::size_t i = 0, n = 0; i < manifest.game.size(); ++i) {
        if (n < needed.size() && needed[n] == &manifest.game[i]) {
            ++n;
            continue;
        }
        known.emplace(manifest.game[i].sha256, folder / platform::path_from_utf8(manifest.game[i].path));
    }
    if (installed) {
        const platform::Path installed_folder = release_folder(install_root, installed->build);
        // emplace keeps an existing key, so a file in folder wins over the installed one.
        for (const FileEntry& entry : installed->game)
            known.emplace(entry.sha256, installed_folder / platform::path_from_utf8(entry.path));
    }
    return known;
}

void share_content(std::vector<ReleaseDownloads::Slot>& slots) {
    std::map<std::string_view, std::size_t> first_with;  // content hash -> the first slot that has it
    for (std::size_t i = 0; i < slots.size(); ++i) {
        ReleaseDownloads::Slot& s = slots[i];
        // A failed slot never becomes the source of a copy.
        if (s.failure) continue;
        auto [first, is_first] = first_with.emplace(s.entry->sha256, i);
        if (is_first || s.complete) continue;
        s.copy_of = first->second;
        if (s.held_hash) remove_partial(s.partial);
        // With received at zero, tie_leftovers passes over a copy that was never made.
        s.received = 0;
        s.held_hash.reset();
    }
}

}  // namespace quenwold
