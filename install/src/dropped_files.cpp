#include "quenwold/install/dropped_files.hpp"

#include <set>
#include <string>
#include <unordered_map>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/partial.hpp"
#include "quenwold/install/windows_names.hpp"

namespace quenwold {
namespace {

constexpr std::string_view record_suffix = ".part.sha256";

// What a partial's record holds: the content's SHA-256 and a line end.
bool is_record_text(std::string_view text) {
    return text.size() == 65 && text.back() == '\n' && is_sha256_text(text.substr(0, 64));
}

// The folders, relative to the release folder ("" for itself), that hold
// files of either release: where their partial files lie. Only these are
// looked into, so no link a game put in its folder is ever followed.
std::set<std::string> folders_of(const Manifest& a, const Manifest& b) {
    std::set<std::string> folders;
    for (const Manifest* m : {&a, &b})
        for (const FileEntry& entry : m->game) {
            const auto slash = entry.path.find_last_of("/\\");
            folders.insert(slash == std::string::npos ? std::string() : entry.path.substr(0, slash));
        }
    return folders;
}

}  // namespace

void remove_dropped_files(const platform::Path& folder, const Manifest& earlier, const Manifest& release) {
    // release's files by their names as Windows compares them. A name that
    // matches one only so is another file where the file system tells case
    // apart, and the same file where it does not.
    std::unordered_map<std::string, std::string_view> named;
    for (const FileEntry& entry : release.game) named.emplace(windows_name_key(entry.path), entry.path);
    auto is_named = [&](const std::string& relative) {
        auto found = named.find(windows_name_key(relative));
        return found != named.end() &&
               (found->second == relative ||
                platform::same_entry(folder / platform::path_from_utf8(relative),
                                     folder / platform::path_from_utf8(found->second)));
    };
    auto remove_unless_named = [&](const std::string& relative) {
        if (!is_named(relative)) (void)platform::remove_file(folder / platform::path_from_utf8(relative));
    };
    auto remove_path_unless_named = [&](const platform::Path& file) {
        // Partial paths lie in folder; only their last part can be another's name.
        std::string relative = platform::display(file.lexically_relative(folder));
        for (char& c : relative)
            if (c == '\\') c = '/';
        remove_unless_named(relative);
    };

    const std::vector<PartialFile> partials = partial_files(folder, earlier.game);
    for (std::size_t i = 0; i < earlier.game.size(); ++i) {
        const FileEntry& entry = earlier.game[i];
        if (is_named(entry.path)) continue;
        remove_unless_named(entry.path);
        for (const auto* p : {&partials[i].path, &partials[i].record})
            if (!p->empty()) remove_path_unless_named(*p);
        if (partials[i].older) remove_path_unless_named(*partials[i].older);
    }

    // Partials of an interrupted run of some other release: each known by its record.
    std::vector<std::string> records;
    for (const std::string& at : folders_of(earlier, release)) {
        auto names = platform::list_dir(at.empty() ? folder : folder / platform::path_from_utf8(at));
        if (!names) continue;
        for (const std::string& name : *names)
            if (name.size() > record_suffix.size() && name.ends_with(record_suffix))
                records.push_back(at.empty() ? name : at + "/" + name);
    }
    for (const std::string& record : records) {
        const std::string partial = record.substr(0, record.size() - std::string_view(".sha256").size());
        if (is_named(record) || is_named(partial)) continue;
        auto text = platform::read_file(folder / platform::path_from_utf8(record));
        if (!text || !is_record_text(*text)) continue;
        (void)platform::remove_file(folder / platform::path_from_utf8(partial));
        (void)platform::remove_file(folder / platform::path_from_utf8(record));
    }
}

}  // namespace quenwold
