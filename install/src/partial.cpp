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

bool is_partial_or_record_key(std::string_view key) {
    return key.ends_with(".part") || key.ends_with(".sha256");
}

// Every file of the release and every folder above one, as Windows compares
// names, that a partial or a record could be named: a name that ends
// otherwise is never asked for, and a big release holds hundreds of thousands.
std::unordered_set<std::string> release_names(std::span<const FileEntry> entries) {
    std::unordered_set<std::string> taken;
    std::unordered_set<std::string> folders;
    for (const FileEntry& entry : entries) {
        std::string_view path = entry.path;
        if (std::string key = windows_name_key(path); is_partial_or_record_key(key))
            taken.insert(std::move(key));
        for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/')) {
            path = path.substr(0, slash);
            auto [folder, added] = folders.insert(windows_name_key(path));
            if (!added) break;
            if (is_partial_or_record_key(*folder)) taken.insert(*folder);
        }
    }
    return taken;
}

}  // namespace

NativePath native_join(const platform::Path& folder, std::string_view utf8) {
    NativePath joined(folder);
    if (folder.has_filename() || (!folder.has_root_directory() && folder.is_absolute()))
        joined.text += platform::Path::preferred_separator;
    joined.text += platform::path_from_utf8(utf8).native();
    return joined;
}

PartialFile PartialName::file() const {
    if (path.empty()) return {};
    platform::Path record = path;
    record += record_suffix;
    PartialFile file{.path = path, .record = std::move(record), .older = std::nullopt};
    if (older) file.older = *older;
    return file;
}

std::vector<PartialName> partial_names(const platform::Path& release_folder,
                                       std::span<const FileEntry> entries) {
    std::unordered_set<std::string> taken = release_names(entries);
    // A record's key is its partial's with the suffix: a partial ends in
    // ".part", which the keys keep as it is. So only partials need be
    // added: two records share a name only where their partials do, and no
    // partial ends as a record.
    auto free_pair = [&](const std::string& key) {
        return !taken.contains(key) && !taken.contains(key + std::string(record_suffix));
    };

    std::vector<PartialName> result;
    result.reserve(entries.size());
    for (const FileEntry& entry : entries) {
        PartialName& name = result.emplace_back();
        if (!is_sha256_text(entry.sha256)) continue;
        const std::string folder = folder_part(entry.path);
        const std::string file_name = name_part(entry.path);
        const std::string usual = folder + partial_file_name(file_name);
        std::string partial = usual;
        std::string key = windows_name_key(partial);
        if (!free_pair(key)) {
            const std::string base = folder + file_name + "." + entry.sha256.substr(0, 16);
            partial = base + ".part";
            for (int n = 2; !free_pair(key = windows_name_key(partial)); ++n)
                partial = base + "-" + std::to_string(n) + ".part";
            // What an earlier launcher may have left under the usual name,
            // when no file of the release takes it.
            if (!taken.contains(windows_name_key(usual)))
                name.older = std::make_unique<NativePath>(native_join(release_folder, usual));
        }
        taken.insert(std::move(key));
        name.path = native_join(release_folder, partial);
    }
    return result;
}

std::vector<PartialFile> partial_files(const platform::Path& release_folder,
                                       std::span<const FileEntry> entries) {
    std::vector<PartialFile> files;
    files.reserve(entries.size());
    for (const PartialName& name : partial_names(release_folder, entries)) files.push_back(name.file());
    return files;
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
    bool free = known == PartialNames::free || known == PartialNames::ready;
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
    if (known == PartialNames::ready) {
        if (with_record) return write_record(partial, sha256);
        return {};
    }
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

platform::Path partial_list_path(const platform::Path& release_folder, std::span<const FileEntry> entries) {
    // Partials end in ".part" and records in ".part.sha256", so only the
    // release's own names at its top can take this one.
    std::unordered_set<std::string> taken;
    for (const FileEntry& entry : entries) {
        const std::string_view path = entry.path;
        taken.insert(windows_name_key(path.substr(0, path.find_first_of("/\\"))));
    }
    std::string name = "partials.sha256";
    for (int n = 2; taken.contains(windows_name_key(name)); ++n)
        name = "partials-" + std::to_string(n) + ".sha256";
    return release_folder / platform::path_from_utf8(name);
}

namespace {

// The partial's path inside the release folder, with '/' on every system.
std::string listed_name(const platform::Path& partial, const platform::Path& release_folder) {
    const std::u8string name = partial.lexically_relative(release_folder).generic_u8string();
    return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

// The same from the text, as partial_names joins it to the folder.
std::string listed_name(const NativePath& partial, const platform::Path& release_folder) {
    const platform::Path::string_type& folder = release_folder.native();
    const platform::Path::string_type& text = partial.text;
    if (text.size() <= folder.size() + 1 || text.compare(0, folder.size(), folder) != 0 ||
        text[folder.size()] != platform::Path::preferred_separator)
        return listed_name(platform::Path(partial), release_folder);
    const std::u8string name = platform::Path(text.substr(folder.size() + 1)).generic_u8string();
    return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

}  // namespace

Expected<void, std::string> write_partial_list(const platform::Path& list,
                                               const platform::Path& release_folder,
                                               std::span<const ListedPartial> partials) {
    if (auto r = platform::create_dirs(release_folder); !r) return r;
    if (auto r = clear_name(list); !r) return r;
    auto file = platform::NewFile::create(list);
    if (!file) return unexpected(std::move(file).error());
    // Written in pieces: the list of a big release is tens of megabytes.
    constexpr std::size_t piece_bytes = std::size_t{1} << 20;
    std::string text;
    text.reserve(piece_bytes + 4096);
    for (const ListedPartial& p : partials) {
        const std::string name = listed_name(p.partial->path, release_folder);
        // A name that would break its line is left out: that partial is fetched again.
        if (name.empty() || name.find_first_of("\r\n") != std::string::npos) continue;
        text.append(p.sha256).append("  ").append(name).push_back('\n');
        if (text.size() >= piece_bytes) {
            if (auto r = file->write_all(text); !r) return unexpected(r.error());
            text.clear();
        }
    }
    if (auto r = file->write_all(text); !r) return unexpected(r.error());
    return file->close();
}

PartialList read_partial_list(const platform::Path& list, const platform::Path& release_folder) {
    PartialList read{release_folder, {}};
    if (!platform::exists(list)) return read;
    auto text = platform::read_file(list);
    if (!text) return read;
    std::string_view rest = *text;
    // A kill while the list is written leaves its last line short: only whole lines count.
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (line.size() < 67 || line.substr(64, 2) != "  " || !is_sha256_text(line.substr(0, 64))) continue;
        read.sha256_by_name.insert_or_assign(std::string(line.substr(66)), std::string(line.substr(0, 64)));
    }
    return read;
}

bool partial_is_for(const PartialFile& partial, std::string_view sha256, const PartialList& list,
                    PartialNames& names) {
    if (list.sha256_by_name.empty()) return partial_is_for(partial, sha256, names);
    auto listed = list.sha256_by_name.find(listed_name(partial.path, list.release_folder));
    if (listed == list.sha256_by_name.end() || listed->second != sha256)
        return partial_is_for(partial, sha256, names);
    names = PartialNames::unknown;
    if (!platform::exists(partial.path)) {
        names = PartialNames::no_partial;
        return false;
    }
    return platform::remove_unless_regular_file(partial.path) && platform::exists(partial.path);
}

bool partial_is_for(const PartialFile& partial, std::string_view sha256, const PartialList& list) {
    PartialNames names;
    return partial_is_for(partial, sha256, list, names);
}

void remove_partial_list(const platform::Path& list) { (void)clear_name(list); }

}  // namespace quenwold
