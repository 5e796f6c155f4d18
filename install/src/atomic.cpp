#include "quenwold/install/atomic.hpp"

#include "quenwold/install/layout.hpp"

namespace quenwold {

Expected<void, std::string> write_file_atomic(const platform::Path& target, std::string_view bytes) {
    auto failed = [&](const std::string& system_text) {
        return unexpected(platform::display(target) + ": " + system_text);
    };
    if (target.has_parent_path()) {
        if (auto r = platform::create_dirs(target.parent_path()); !r) return failed(r.error());
    }
    Path partial = partial_path(target);
    if (auto r = platform::write_file(partial, bytes); !r) return failed(r.error());
    if (auto r = platform::move_over(partial, target); !r) return failed(r.error());
    return {};
}

}  // namespace quenwold
