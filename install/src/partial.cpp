#include "quenwold/install/partial.hpp"

#include <unordered_set>

#include "quenwold/install/layout.hpp"
#include "quenwold/install/windows_names.hpp"

namespace quenwold {
namespace {

constexpr std::string_view record_suffix = ".sha256";

std::string folder_part(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string name_part(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::vector<PartialFile> partial_files(const platform::Path& release_folder,
                                       std::span<const FileEntry> entries) {
    // Every file of the release and every folder above one.
    std::unordered_set<std::string> taken;
    for (const FileEntry& entry : entries) {
        std::string_view path = entry.path;
        taken.insert(windows_name_key(path));
        for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/')) {
            path = path.substr(0, slash);
            if (!taken.insert(windows_name_key(path)).second) break;
        }
    }
    auto free_pair = [&](const std::string& partial) {
        return !taken.contains(windows_name_key(partial)) &&
               !taken.contains(windows_name_key(partial + std::string(record_suffix)));
    };

    std::vector<std::string> chosen;
    chosen.reserve(entries.size());
    for (const FileEntry& entry : entries) {
        if (!is_sha256_text(entry.sha256)) {
            chosen.emplace_back();
            continue;
        }
        const std::string folder = folder_part(entry.path);
        const std::string name = name_part(entry.path);
        std::string partial = folder + partial_file_name(name);
        if (!free_pair(partial)) {
            const std::string base = folder + name + "." + entry.sha256.substr(0, 16);
            partial = base + ".part";
            for (int n = 2; !free_pair(partial); ++n) partial = base + "-" + std::to_string(n) + ".part";
        }
        taken.insert(windows_name_key(partial));
        taken.insert(windows_name_key(partial + std::string(record_suffix)));
        chosen.push_back(std::move(partial));
    }

    std::vector<PartialFile> result;
    result.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (chosen[i].empty()) {
            result.emplace_back();
            continue;
        }
        const std::string usual =
            folder_part(entries[i].path) + partial_file_name(name_part(entries[i].path));
        PartialFile file{
            .path = release_folder / platform::path_from_utf8(chosen[i]),
            .record = release_folder / platform::path_from_utf8(chosen[i] + std::string(record_suffix)),
            .older = std::nullopt,
        };
        if (usual != chosen[i] && !taken.contains(windows_name_key(usual)))
            file.older = release_folder / platform::path_from_utf8(usual);
        result.push_back(std::move(file));
    }
    return result;
}

// Each name is looked at once when nothing is there, the usual case: under
// Wine every look costs a trip to its server and, for a missing name, a scan
// of the folder for one in other case.
bool partial_is_for(const PartialFile& partial, std::string_view sha256, PartialNames& names) {
    names = PartialNames::unknown;
    if (!platform::exists(partial.path)) {
        names = PartialNames::no_partial;
        return false;
    }
    if (!platform::remove_unless_regular_file(partial.path) || !platform::exists(partial.path)) return false;
    if (!platform::remove_unless_regular_file(partial.record)) return false;
    auto record = platform::read_file(partial.record);
    return record && *record == std::string(sha256) + "\n";
}

bool partial_is_for(const PartialFile& partial, std::string_view sha256) {
    PartialNames names;
    return partial_is_for(partial, sha256, names);
}

namespace {

// Whether the name is free afterwards.
bool remove_name(const platform::Path& p) {
    if (!platform::exists(p)) return true;
    (void)platform::remove_unless_regular_file(p);
    if (!platform::exists(p)) return true;
    return platform::remove_file(p).has_value();
}

}  // namespace

bool remove_partial(const PartialFile& partial, PartialNames known) {
    bool free = known == PartialNames::free;
    if (!free) {
        const bool path_free = known == PartialNames::no_partial || remove_name(partial.path);
        free = remove_name(partial.record) && path_free;
    }
    if (partial.older) (void)remove_name(*partial.older);
    return free;
}

namespace {

Expected<void, std::string> clear_name(const platform::Path& p) {
    if (!platform::exists(p)) return {};
    if (auto r = platform::remove_unless_regular_file(p); !r) return r;
    if (platform::exists(p)) return platform::remove_file(p);
    return {};
}

Expected<void, std::string> write_record(const PartialFile& partial, std::string_view sha256) {
    auto record = platform::NewFile::create(partial.record);
    if (!record) return unexpected(std::move(record).error());
    const std::string text = std::string(sha256) + "\n";
    if (auto r = record->write_all(text); !r) return unexpected(r.error());
    return record->close();
}

// Clears both names, and writes the record first when asked: a partial that
// outlives a crash is then tied to its content, or has no record and is not used.
Expected<void, std::string> prepare_partial(const PartialFile& partial, std::string_view sha256,
                                            bool with_record, PartialNames known) {
    if (partial.path.has_parent_path()) {
        if (auto r = platform::create_dirs(partial.path.parent_path()); !r) return r;
    }
    if (known != PartialNames::free) {
        if (auto r = clear_name(partial.record); !r) return r;
    }
    if (known == PartialNames::unknown) {
        if (auto r = clear_name(partial.path); !r) return r;
    }
    if (with_record) return write_record(partial, sha256);
    return {};
}

}  // namespace

Expected<platform::NewFile, std::string> start_partial(const PartialFile& partial, std::string_view sha256,
                                                       bool with_record, PartialNames known) {
    if (auto r = prepare_partial(partial, sha256, with_record, known); !r) return unexpected(r.error());
    return platform::NewFile::create(partial.path);
}

Expected<void, std::string> tie_partial(const PartialFile& partial, std::string_view sha256) {
    if (auto r = clear_name(partial.record); !r) return r;
    return write_record(partial, sha256);
}

Expected<void, std::string> copy_into_partial(const PartialFile& partial, std::string_view sha256,
                                              const platform::Path& source, PartialNames known) {
    // Checked and committed within the run; a crash before that copies again.
    if (auto r = prepare_partial(partial, sha256, false, known); !r) return r;
    return platform::copy_to_new_file(source, partial.path);
}

Expected<void, std::string> commit_partial(const PartialFile& partial, const platform::Path& target,
                                           bool has_record) {
    if (auto r = platform::move_over(partial.path, target); !r)
        return unexpected(platform::display(target) + ": " + r.error());
    if (has_record) (void)platform::remove_file(partial.record);
    return {};
}

}  // namespace quenwold
