#pragma once
// The names of a release as Windows sees them, whichever system the release
// was packed on.
//
// - Comparison: NTFS compares names by passing each UTF-16 code unit through
//   its uppercase table, one unit to one, with no normalisation; so "Äpfel"
//   and "äpfel", "Σ", "σ" and "ς" are one name there, while "ß" and "SS", or
//   "é" and "e" with a combining accent, are not. '/' and '\' separate, and
//   trailing dots and spaces of a component do not count.
// - Storing: the names Windows can store and a game can open by ordinary
//   paths, short enough for the launcher's partial files beside them. These
//   are the publisher's refusals; a launcher installs what it is given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenwold/install/manifest.hpp"

namespace quenwold {

// A relative release path as Windows compares names: each UTF-16 unit through
// the uppercase table (ASCII letters then written in lower case), '\' as '/',
// the trailing dots and spaces of each component dropped. Bytes that are not
// UTF-8 are kept as they are. The table is Unicode's simple uppercase mapping
// within the BMP; where Windows' own is older or keeps apart a unit whose
// capital is another's (final sigma, micro sign, dotless i, long s), it calls
// two names one: a refusal too many, never a file written twice.
std::string windows_name_key(std::string_view path);

// Two entries of the release (the launcher, then the game files in order)
// that name one file as Windows compares names and have different SHA-256
// values, or one whose file has the name of a folder above another entry; the
// later one second. Entries with the same content may share a name: whichever
// is written, the file is right.
struct NamedTwice {
    const FileEntry* first = nullptr;
    const FileEntry* second = nullptr;
    // The name is a file of one entry and a folder above the other.
    bool file_and_folder = false;
};
std::optional<NamedTwice> one_file_named_twice(const Manifest& manifest);
// Why such a pair cannot be installed, for the publisher's messages: it names
// the first entry; the second is the one refused.
std::string named_twice_reason(const NamedTwice& twice);

// The longest name a release may give a file or folder, in bytes of UTF-8
// and in UTF-16 units: 255 less the longest suffix of a partial file and its
// record (".<16 digits>.part" and ".sha256").
inline constexpr std::size_t longest_release_name = 226;

// The largest manifest.json a launcher reads.
inline constexpr std::uint64_t manifest_limit_bytes = std::uint64_t{64} << 20;
// The largest manifest.json.sig: far above any real one; what passes it is a
// server's attack on the memory.
inline constexpr std::uint64_t signature_limit_bytes = std::uint64_t{64} << 10;

// Why a release path cannot be stored on Windows, opened there by an ordinary
// path, or given its partial file by the launcher; empty when it can. Applies
// to every component: characters Windows forbids, control characters,
// reserved device names (with or without an extension), a trailing dot or
// space, and the length.
std::string windows_name_reason(std::string_view path);

// The same for a build: one such name, used as a folder.
std::string build_name_reason(std::string_view build);

// The first name of a release that a publisher must not ship: the build, then
// the launcher's and each game file's path, then two entries that are one
// file. Empty when there is none.
struct NameRefusal {
    std::string name;  // the path, or the build
    std::string reason;
};
std::optional<NameRefusal> release_name_refusal(const Manifest& manifest);

// A name with its control characters written as "\u00XX", so that a message
// naming it stays one line.
std::string printable_name(std::string_view name);

}  // namespace quenwold
