#include "quenwold/install/windows_names.hpp"

#include <unordered_map>

namespace quenwold {

std::string windows_name_key(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    auto end_component = [&] {
        while (!key.empty() && (key.back() == '.' || key.back() == ' ')) key.pop_back();
    };
    for (char c : path) {
        if (c == '/' || c == '\\') {
            end_component();
            key += '/';
        } else {
            key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    end_component();
    return key;
}

std::optional<std::pair<const FileEntry*, const FileEntry*>> one_file_named_twice(const Manifest& manifest) {
    std::unordered_map<std::string, const FileEntry*> seen;
    seen.reserve(manifest.game.size() + 1);
    seen.emplace(windows_name_key(manifest.launcher.path), &manifest.launcher);
    for (const FileEntry& entry : manifest.game) {
        auto [at, added] = seen.emplace(windows_name_key(entry.path), &entry);
        if (!added && at->second->sha256 != entry.sha256) return std::pair{at->second, &entry};
    }
    return std::nullopt;
}

}  // namespace quenwold
