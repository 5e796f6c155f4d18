#include "quenwold/install/atomic.hpp"

#include "quenwold/install/layout.hpp"

namespace quenwold {
namespace {

Expected<void, std::string> write_and_move(const platform::Path& target, std::string_view bytes, bool flush) {
    auto failed = [&](const std::string& system_text) {
        return unexpected(platform::display(target) + ": " + system_text);
    };
    const platform::Path folder = target.has_parent_path() ? target.parent_path() : platform::Path(".");
    if (target.has_parent_path()) {
        if (auto r = platform::create_dirs(folder); !r) return failed(r.error());
    }
    // Created new, so that nothing planted at the partial name is written through.
    const Path partial = partial_path(target);
    if (auto r = platform::remove_unless_regular_file(partial); !r) return failed(r.error());
    if (platform::exists(partial)) {
        if (auto r = platform::remove_file(partial); !r) return failed(r.error());
    }
    // What is written flushed is relied on at once (launcher.json names the
    // installed build), so it is on the disk before the rename, and the
    // rename is on the disk before this returns.
    auto written = [&]() -> Expected<void, std::string> {
        auto file = platform::NewFile::create(partial);
        if (!file) return unexpected(std::move(file).error());
        if (auto r = file->write_all(bytes); !r) return r;
        if (flush) {
            if (auto r = file->flush(); !r) return r;
        }
        return file->close();
    }();
    if (!written) {
        (void)platform::remove_file(partial);
        return failed(written.error());
    }
    if (auto r = platform::move_over(partial, target); !r) return failed(r.error());
    if (flush) {
        if (auto r = platform::flush_folder(folder); !r) return failed(r.error());
    }
    return {};
}

}  // namespace

Expected<void, std::string> write_file_atomic(const platform::Path& target, std::string_view bytes) {
    return write_and_move(target, bytes, true);
}

Expected<void, std::string> write_file_atomic_unflushed(const platform::Path& target,
                                                        std::string_view bytes) {
    return write_and_move(target, bytes, false);
}

}  // namespace quenwold
