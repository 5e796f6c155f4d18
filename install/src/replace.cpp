#include "quenwold/install/replace.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "quenwold/install/atomic.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/release_target.hpp"
#include "quenwold/install/verify.hpp"
#include "quenwold/install/windows_names.hpp"

namespace quenwold {
namespace {

UpdateError message(std::string text) { return UpdateError{UpdateError::Message{std::move(text)}}; }

// The launcher the release names, streamed into launcher.new.exe and hashed
// on the way. Whatever goes wrong, the half-written file is removed again:
// nothing continues it, and a stale one must never be moved into place.
class LauncherDownload final : public Downloads {
public:
    LauncherDownload(const FileEntry& wanted, platform::Path fresh)
        : wanted_(wanted), fresh_(std::move(fresh)) {}
    ~LauncherDownload() override {
        if (!done_) {
            file_.reset();
            if (created_) (void)platform::remove_file(fresh_);
        }
    }

    std::size_t count() const override { return 1; }
    std::string name(std::size_t) const override { return "files/" + wanted_.sha256; }
    std::size_t wanted() const override { return failure_ ? 0 : 1; }

    // The whole file again after a cut: what was held goes.
    void on_body_start(std::size_t, std::uint64_t at) override {
        if (at == 0 && received_ > 0) drop();
    }

    bool on_piece(std::size_t, std::span<const char> piece) override {
        received_ += piece.size();
        if (received_ > body_limit(wanted_)) {
            failure_ = UpdateError{UpdateError::File{wanted_.path, hash_differs_reason}};
            return false;
        }
        if (failure_ || (!file_ && !open())) return false;
        hash_.update(piece);
        if (head_.size() < program_head_size)
            head_.append(piece.data(), std::min(piece.size(), program_head_size - head_.size()));
        if (auto r = file_->write_all(piece); !r) {
            failure_ = named(r.error());
            return false;
        }
        return true;
    }

    Verdict on_end(std::size_t, Expected<void, std::string> result) override {
        if (failure_) return Verdict::failed;
        if (result && hash_.hex() != wanted_.sha256) {
            drop();
            return Verdict::wrong;
        }
        finish(std::move(result));
        return failure_ ? Verdict::failed : Verdict::taken;
    }

    void on_wrong_for_good(std::size_t) override {
        failure_ = UpdateError{UpdateError::File{wanted_.path, hash_differs_reason}};
    }

private:
    void drop() {
        file_.reset();
        if (created_) (void)platform::remove_file(fresh_);
        created_ = false;
        hash_ = Sha256();
        head_.clear();
        received_ = 0;
    }

    void finish(Expected<void, std::string> result) {
        if (!result) {
            failure_ = UpdateError{UpdateError::File{wanted_.path, std::move(result).error()}};
            return;
        }
        // Signed and whole, yet maybe built for the other system: in our place
        // it could never start, and so never be replaced again.
        if (program_platform(head_) != platform::platform_name()) {
            failure_ = message("the release's launcher is not a program for this system");
            return;
        }
        if (!file_ && !open()) return;
        // On disk before it replaces the running file: nothing could bring it back.
        auto flushed = file_->flush();
        auto closed = flushed ? file_->close() : flushed;
        if (!closed) {
            failure_ = named(closed.error());
            return;
        }
        file_.reset();
        done_ = true;
    }

public:
    // Nothing when the new launcher is whole at its name.
    std::optional<UpdateError> failure() const {
        if (failure_) return failure_;
        if (!done_) return message("the new launcher was not received");
        return std::nullopt;
    }

private:
    UpdateError named(const std::string& system_text) const {
        return message(platform::display(fresh_) + ": " + system_text);
    }

    bool open() {
        if (auto r = platform::remove_unless_regular_file(fresh_); !r) {
            failure_ = named(r.error());
            return false;
        }
        if (platform::exists(fresh_)) {
            if (auto r = platform::remove_file(fresh_); !r) {
                failure_ = named(r.error());
                return false;
            }
        }
        auto file = platform::NewFile::create(fresh_);
        if (!file) {
            failure_ = named(file.error());
            return false;
        }
        created_ = true;
        file_ = std::move(*file);
        return true;
    }

    const FileEntry& wanted_;
    platform::Path fresh_;
    std::optional<platform::NewFile> file_;
    Sha256 hash_;
    std::string head_;  // the first bytes, which tell the system the program is for
    std::uint64_t received_ = 0;
    bool created_ = false;
    bool done_ = false;
    std::optional<UpdateError> failure_;
};

UpdateError failed_at(const platform::Path& file, const std::string& system_text) {
    return message(platform::display(file) + ": " + system_text);
}

std::string own_name(const platform::Path& executable) { return platform::display(executable.filename()); }

// Whether a name is, as Windows compares names, one of the swap's own files.
bool is_leftover_name(std::string_view name) {
    const std::string key = windows_name_key(name);
    return key == new_launcher_name || key == old_launcher_name;
}

// The file name launcher.swap records, when it is one this launcher could have written.
std::optional<std::string> recorded_name(const platform::Path& record) {
    auto text = platform::read_file(record);
    if (!text) return std::nullopt;
    std::string name = std::move(*text);
    if (name.ends_with('\n')) name.pop_back();
    if (!is_safe_path(name) || name.find_first_of("/\\") != std::string::npos || is_leftover_name(name))
        return std::nullopt;
    return name;
}

ReplaceOutcome swap_by_one_rename(const platform::Path& executable, const platform::Path& fresh,
                                  const platform::Path& old) {
    // The old bytes under a second name first, as a two-move swap leaves them.
    (void)platform::remove_unless_regular_file(old);
    if (platform::exists(old)) (void)platform::remove_file(old);
    if (auto r = platform::link_or_copy(executable, old); !r) return failed_at(old, r.error());
    if (auto r = platform::move_over(fresh, executable); !r) {
        (void)platform::remove_file(old);
        return failed_at(executable, r.error());
    }
    (void)platform::flush_folder(folder_of(executable));
    return LauncherReplaced{executable};
}

ReplaceOutcome swap_by_two_moves(const platform::Path& executable, const platform::Path& fresh,
                                 const platform::Path& old) {
    const platform::Path record = folder_of(executable) / swap_record_name;
    // Written before the first move, so that a cut between the moves can be undone.
    if (auto r = write_file_atomic(record, own_name(executable) + "\n"); !r) return message(r.error());
    (void)platform::remove_file(old);
    if (auto r = platform::move_over(executable, old); !r) {
        (void)platform::remove_file(record);
        return failed_at(executable, r.error());
    }
    if (auto r = platform::move_over(fresh, executable); !r) {
        // Put the running file back so the next start still finds a launcher.
        if (auto back = platform::move_over(old, executable); !back)
            return failed_at(executable, r.error() + "; moving the old launcher back failed too (" +
                                             back.error() + "), so the launcher must be reinstalled");
        (void)platform::remove_file(record);
        return failed_at(executable, r.error());
    }
    // A record that outlives this is dropped by the next run: its file is there.
    (void)platform::remove_file(record);
    return LauncherReplaced{executable};
}

Expected<std::string, std::string> hash_of_file(const platform::Path& file) {
    Sha256 hash;
    auto read = platform::read_file_pieces(file, std::size_t{1} << 18,
                                           [&](std::span<const char> piece) { hash.update(piece); });
    if (!read) return unexpected(std::move(read).error());
    return hash.hex();
}

}  // namespace

SwapForm platform_swap_form() {
    return platform::can_replace_running_program() ? SwapForm::one_rename : SwapForm::two_moves;
}

ReplaceOutcome replace_launcher(const platform::Path& executable, const Manifest& manifest,
                                Fetcher& fetcher) {
    return replace_launcher(executable, manifest, fetcher, platform_swap_form());
}

ReplaceOutcome replace_launcher(const platform::Path& executable, const Manifest& manifest, Fetcher& fetcher,
                                SwapForm form) {
    const FileEntry& wanted = manifest.launcher;
    auto running = hash_of_file(executable);
    if (!running) return failed_at(executable, running.error());
    if (*running == wanted.sha256) return LauncherCurrent{};
    // It would write launcher.new.exe or move launcher.old.exe: its own file.
    if (is_leftover_name(own_name(executable)))
        return failed_at(executable,
                         "a leftover of a launcher update cannot replace itself; start the launcher under "
                         "its usual name, or reinstall it");

    // Not asked for: no object has such a name, so no file could have this hash.
    if (!is_sha256_text(wanted.sha256))
        return UpdateError{UpdateError::File{wanted.path, hash_differs_reason}};

    const platform::Path folder = folder_of(executable);
    const platform::Path fresh = folder / new_launcher_name;
    const platform::Path old = folder / old_launcher_name;
    {
        // No progress while a launcher downloads: it is small, and the status says what is going on.
        LauncherDownload download(wanted, fresh);
        fetcher.fetch_each(download);
        if (auto failure = download.failure()) return *failure;
    }
    return form == SwapForm::one_rename ? swap_by_one_rename(executable, fresh, old)
                                        : swap_by_two_moves(executable, fresh, old);
}

Expected<platform::Path, UpdateError> recover_launcher_name(const platform::Path& executable) {
    const platform::Path folder = folder_of(executable);
    const platform::Path record = folder / swap_record_name;
    if (!platform::exists(record)) return executable;
    const std::optional<std::string> name = recorded_name(record);
    if (!name) {
        (void)platform::remove_file(record);
        return executable;
    }
    const platform::Path target = folder / platform::path_from_utf8(*name);
    if (platform::exists(target)) {
        // The swap ended, or was undone: the launcher has its name.
        (void)platform::remove_file(record);
        return executable;
    }
    // Our own name is the one that is missing: the system reports the name we
    // were started by, and another process has moved our file since. Nothing
    // to move here; the record waits for a leftover to be started.
    if (windows_name_key(own_name(executable)) == windows_name_key(*name)) return executable;
    // Windows lets a running program's file be renamed, so the leftover takes the name back.
    if (auto r = platform::move_over(executable, target); !r)
        return unexpected(failed_at(target, r.error() +
                                                "; the launcher could not be put back under its own name "
                                                "and must be reinstalled"));
    (void)platform::flush_folder(folder);
    (void)platform::remove_file(record);
    return target;
}

void remove_old_launcher(const platform::Path& executable) {
    if (!executable.has_parent_path()) return;
    if (windows_name_key(own_name(executable)) == old_launcher_name) return;
    const platform::Path folder = executable.parent_path();
    const platform::Path old = folder / old_launcher_name;
    // A swap cut between its moves may have left this as the only launcher.
    if (auto name = recorded_name(folder / swap_record_name);
        name && !platform::exists(folder / platform::path_from_utf8(*name)))
        return;
    // The process that ran it may still be ending and hold the file open.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!platform::exists(old)) return;
        if (platform::remove_file(old)) return;
        platform::sleep_ms(100);
    }
}

}  // namespace quenwold
