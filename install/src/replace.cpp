#include "quenwold/install/replace.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/layout.hpp"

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
        if (at != 0 || received_ == 0) return;
        file_.reset();
        if (created_) (void)platform::remove_file(fresh_);
        created_ = false;
        hash_ = Sha256();
        received_ = 0;
    }

    bool on_piece(std::size_t, std::span<const char> piece) override {
        received_ += piece.size();
        const std::uint64_t slack = std::max(wanted_.size, std::uint64_t{64} << 20);
        if (received_ > wanted_.size + std::min(slack, ~std::uint64_t{0} - wanted_.size)) {
            failure_ = UpdateError{UpdateError::File{wanted_.path, hash_differs_reason}};
            return false;
        }
        if (failure_ || (!file_ && !open())) return false;
        hash_.update(piece);
        if (auto r = file_->write_all(piece); !r) {
            failure_ = message(r.error());
            return false;
        }
        return true;
    }

    bool on_end(std::size_t, Expected<void, std::string> result) override {
        finish(std::move(result));
        return false;
    }

private:
    void finish(Expected<void, std::string> result) {
        if (failure_) return;
        if (!result) {
            failure_ = UpdateError{UpdateError::File{wanted_.path, std::move(result).error()}};
            return;
        }
        if (hash_.hex() != wanted_.sha256) {
            failure_ = UpdateError{UpdateError::File{wanted_.path, hash_differs_reason}};
            return;
        }
        if (!file_ && !open()) return;
        // On disk before it replaces the running file: nothing could bring it back.
        auto flushed = file_->flush();
        auto closed = flushed ? file_->close() : flushed;
        if (!closed) {
            failure_ = message(closed.error());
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
    bool open() {
        if (auto r = platform::remove_unless_regular_file(fresh_); !r) {
            failure_ = message(r.error());
            return false;
        }
        if (platform::exists(fresh_)) {
            if (auto r = platform::remove_file(fresh_); !r) {
                failure_ = message(r.error());
                return false;
            }
        }
        auto file = platform::NewFile::create(fresh_);
        if (!file) {
            failure_ = message(file.error());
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
    std::uint64_t received_ = 0;
    bool created_ = false;
    bool done_ = false;
    std::optional<UpdateError> failure_;
};

Expected<std::string, std::string> hash_of_file(const platform::Path& file) {
    Sha256 hash;
    auto read = platform::read_file_pieces(file, std::size_t{1} << 18,
                                           [&](std::span<const char> piece) { hash.update(piece); });
    if (!read) return unexpected(std::move(read).error());
    return hash.hex();
}

}  // namespace

ReplaceOutcome replace_launcher(const platform::Path& executable, const Manifest& manifest,
                                Fetcher& fetcher) {
    const FileEntry& wanted = manifest.launcher;
    auto running = hash_of_file(executable);
    if (!running) return message(platform::display(executable) + ": " + running.error());
    if (*running == wanted.sha256) return LauncherCurrent{};

    const platform::Path folder = folder_of(executable);
    const platform::Path fresh = folder / new_launcher_name;
    const platform::Path old = folder / old_launcher_name;
    {
        // No progress while a launcher downloads: it is small, and the status says what is going on.
        LauncherDownload download(wanted, fresh);
        fetcher.fetch_each(download);
        if (auto failure = download.failure()) return *failure;
    }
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
