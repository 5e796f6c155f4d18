#pragma once
// Where a release file is written while it arrives.
//
// - A partial file keeps the usual name (partial_path: data/x.pak ->
//   data/x.part) unless that name is, as Windows compares names, a file or a
//   folder of the release or taken by an earlier entry's partial; then it is
//   "{file name}.{first 16 digits of its SHA-256}.part", with "-2", "-3", ...
//   before ".part" until the name is free.
// - Beside it, "{partial file name}.sha256" names the content it is for. A
//   partial without that record, or with another content's, is not used. A
//   file worth continuing after a crash gets its record before its first
//   byte. The small ones, where a record each would cost more than fetching
//   them again, share one: the partial list (below).
// - Both are created new, after whatever stood at their names that is not a
//   regular file has been removed, so neither is ever written through a link.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quenwold/expected.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

struct PartialFile {
    platform::Path path;
    platform::Path record;
    // The usual name when another was chosen and no file of the release takes
    // it: what an earlier launcher may have left there.
    std::optional<platform::Path> older;
};

// A path held as its native text alone, made a platform::Path where it is
// used. A platform::Path keeps each of its components as a path of its own
// too, some hundreds of bytes for a file deep in a release folder: too much
// to hold for every file of a release of hundreds of thousands.
struct NativePath {
    platform::Path::string_type text;
    NativePath() = default;
    explicit NativePath(const platform::Path& path) : text(path.native()) {}
    operator platform::Path() const { return platform::Path(text); }
    bool empty() const { return text.empty(); }
};

// folder / utf8 (a relative path) as operator/ joins them, without splitting
// the whole into components.
NativePath native_join(const platform::Path& folder, std::string_view utf8);

// A partial file's names as held for every file of a run: the record's is
// the partial's with ".sha256" added.
struct PartialName {
    NativePath path;
    // Rare, so held apart rather than in every name.
    std::unique_ptr<NativePath> older;
    PartialFile file() const;
    operator PartialFile() const { return file(); }
};

// One for each entry, in the same order, inside the release folder. An entry
// whose sha256 is no digest (is_sha256_text) gets none, only empty paths: it
// fails before anything is written for it.
std::vector<PartialName> partial_names(const platform::Path& release_folder,
                                       std::span<const FileEntry> entries);
// The same as whole PartialFiles.
std::vector<PartialFile> partial_files(const platform::Path& release_folder,
                                       std::span<const FileEntry> entries);

// What a run has found out about a partial's names itself, so that it need not
// look at them again: under Wine every look is a trip to its server, and one
// at a missing name a scan of the folder. The run holds the install lock, so
// nothing else writes there meanwhile.
enum class PartialNames {
    unknown,
    no_partial,  // nothing at the partial's name; its record's is not known
    free,        // nothing at either name
    ready,       // nothing at either name, and the folder they are in is made
};

// Whether the partial is a regular file whose record names this content.
bool partial_is_for(const PartialFile& partial, std::string_view sha256);

// The same; when not, `names` says what the look found (it may have removed
// what was there).
bool partial_is_for(const PartialFile& partial, std::string_view sha256, PartialNames& names);

// Removes the partial, its record and any partial under the older name;
// what is not there is fine, and failures are left for the next run.
// Whether both names are free now.
bool remove_partial(const PartialFile& partial, PartialNames known = PartialNames::unknown);

// Clears both names and creates the partial with its folder; with_record, the
// record first. The error is the system's text.
Expected<platform::NewFile, std::string> start_partial(const PartialFile& partial, std::string_view sha256,
                                                       bool with_record,
                                                       PartialNames known = PartialNames::unknown);

// Writes the record of a partial started without one, so that a later run
// may use what it holds.
Expected<void, std::string> tie_partial(const PartialFile& partial, std::string_view sha256);

// The same, but the partial is a copy of source.
Expected<void, std::string> copy_into_partial(const PartialFile& partial, std::string_view sha256,
                                              const platform::Path& source,
                                              PartialNames known = PartialNames::unknown);

// Moves a whole partial to its target, then drops its record unless the run
// knows there is none (it cleared the name and wrote none).
// The error names the target: "{path}: {system text}".
Expected<void, std::string> commit_partial(const PartialFile& partial, const platform::Path& target,
                                           bool has_record = true);

// The partial list: one record for the partials of a run that have none of
// their own, written once before the run fetches anything, so that a kill, a
// power cut or a closed window leaves nothing of theirs untied and costs no
// file per partial. It is "partials.sha256" in the release folder, or
// "partials-2.sha256", ... where a file or folder of the release takes that
// name, with a line "{sha256}  {partial file, '/' between folders}" for each.
platform::Path partial_list_path(const platform::Path& release_folder, std::span<const FileEntry> entries);

struct ListedPartial {
    const PartialName* partial;
    std::string_view sha256;
};

// Replaces the list with these partials. The error is the system's text.
Expected<void, std::string> write_partial_list(const platform::Path& list,
                                               const platform::Path& release_folder,
                                               std::span<const ListedPartial> partials);

// What a list names; nothing when it is missing or cannot be read.
struct PartialList {
    platform::Path release_folder;
    std::unordered_map<std::string, std::string> sha256_by_name;
};
PartialList read_partial_list(const platform::Path& list, const platform::Path& release_folder);

// Whether the partial is a regular file that the list, or else its own
// record, ties to this content.
bool partial_is_for(const PartialFile& partial, std::string_view sha256, const PartialList& list);
// The same; when not, `names` says what the look found.
bool partial_is_for(const PartialFile& partial, std::string_view sha256, const PartialList& list,
                    PartialNames& names);

// Removes the list; what is not there is fine.
void remove_partial_list(const platform::Path& list);

}  // namespace quenwold
