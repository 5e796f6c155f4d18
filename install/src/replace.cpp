#include "quenwold/install/replace.hpp"

#include <string>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"

namespace quenwold {
namespace {

UpdateError message(std::string text) { return UpdateError{UpdateError::Message{std::move(text)}}; }

}  // namespace

ReplaceOutcome replace_launcher(const platform::Path& executable, const Manifest& manifest,
                                Fetcher& fetcher) {
    const FileEntry& wanted = manifest.launcher;
    auto running = platform::read_file(executable);
    if (!running) return message(platform::display(executable) + ": " + running.error());
    if (sha256_hex(*running) == wanted.sha256) return LauncherCurrent{};

    // No progress while a launcher downloads: it is small, and the status says what is going on.
    auto body = fetcher.fetch("files/" + wanted.sha256, [](std::uint64_t) {});
    if (!body) return UpdateError{UpdateError::File{wanted.path, body.error()}};
    if (sha256_hex(*body) != wanted.sha256)
        return UpdateError{UpdateError::File{wanted.path, hash_differs_reason}};

    const platform::Path folder = folder_of(executable);
    const platform::Path fresh = folder / new_launcher_name;
    const platform::Path old = folder / old_launcher_name;
    if (auto r = platform::write_file(fresh, *body); !r) return message(r.error());
    (void)platform::remove_file(old);
    if (auto r = platform::move_over(executable, old); !r) return message(r.error());
    if (auto r = platform::move_over(fresh, executable); !r) {
        // Put the running file back so the next start still finds a launcher.
        (void)platform::move_over(old, executable);
        return message(r.error());
    }
    return LauncherReplaced{executable};
}

void remove_old_launcher(const platform::Path& executable) {
    if (!executable.has_parent_path()) return;
    const platform::Path old = executable.parent_path() / old_launcher_name;
    // The process that ran it may still be ending and hold the file open.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!platform::exists(old)) return;
        if (platform::remove_file(old)) return;
        platform::sleep_ms(100);
    }
}

}  // namespace quenwold
