#include "quenwold/install/windows_names.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "quenwold/install/verify.hpp"
#include "upcase_table.hpp"

namespace quenwold {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint16_t upcase(std::uint16_t unit) {
    const auto pairs = upcase_pairs();
    auto at = std::lower_bound(pairs.begin(), pairs.end(), unit,
                               [](const UpcasePair& p, std::uint16_t u) { return p.unit < u; });
    return at != pairs.end() && at->unit == unit ? at->upper : unit;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of the two- or three-byte UTF-8 sequence at text[i] and its
// length, or nothing when it is not one (a four-byte one is two UTF-16 units,
// surrogates, which the table leaves alone).
std::optional<std::pair<std::uint16_t, std::size_t>> bmp_sequence(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if ((b(0) & 0xE0) == 0xC0 && i + 1 < text.size() && is_continuation(b(1))) {
        const unsigned cp = (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu);
        if (cp >= 0x80) return std::pair{static_cast<std::uint16_t>(cp), std::size_t{2}};
    } else if ((b(0) & 0xF0) == 0xE0 && i + 2 < text.size() && is_continuation(b(1)) &&
               is_continuation(b(2))) {
        const unsigned cp = (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
        if (cp >= 0x800) return std::pair{static_cast<std::uint16_t>(cp), std::size_t{3}};
    }
    return std::nullopt;
}

void append_utf8(std::string& out, std::uint16_t cp) {
    if (cp < 0x80) {
        out += ascii_lower(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string windows_name_key(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    auto end_component = [&] {
        while (!key.empty() && (key.back() == '.' || key.back() == ' ')) key.pop_back();
    };
    for (std::size_t i = 0; i < path.size();) {
        const char c = path[i];
        if (c == '/' || c == '\\') {
            end_component();
            key += '/';
            ++i;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            key += ascii_lower(c);
            ++i;
        } else if (auto seq = bmp_sequence(path, i)) {
            // Written in lower case when the capital is ASCII ("ı" and "i" are one name).
            append_utf8(key, upcase(seq->first));
            i += seq->second;
        } else {
            key += c;
            ++i;
        }
    }
    end_component();
    return key;
}

namespace {

// Whether a path is its own key: ASCII without capitals or backslashes, and
// no name in it ending in a dot or a space. Nearly every path of a release is.
bool is_own_key(std::string_view path) {
    char before = '/';
    for (const char c : path) {
        if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z') || c == '\\') return false;
        if (c == '/' && (before == '.' || before == ' ')) return false;
        before = c;
    }
    return before != '.' && before != ' ';
}

}  // namespace

std::optional<NamedTwice> one_file_named_twice(const Manifest& manifest) {
    std::vector<const FileEntry*> entries;
    entries.reserve(manifest.game.size() + 1);
    entries.push_back(&manifest.launcher);
    for (const FileEntry& entry : manifest.game) entries.push_back(&entry);

    // Files and folders in one open-addressed table of views: into the path
    // itself where it is its own key, else into a key made for it, so that
    // each entry costs about two lookups, rarely a copy, and no node of its own.
    struct Seen {
        std::string_view key;
        const FileEntry* entry;  // the first to name it
        bool folder;
    };
    std::deque<std::string> made;  // the keys that are not their paths; elements never move
    std::vector<Seen> seen;
    seen.reserve(entries.size() + entries.size() / 4);
    // 1 + an index into seen, and the hash's high half, so that a probe
    // compares a key only where the hashes agree; 0: empty. At most half full.
    struct Slot {
        std::uint32_t index = 0;
        std::uint32_t check = 0;
    };
    std::size_t slots = 16;
    while (slots < 2 * seen.capacity()) slots *= 2;
    std::vector<Slot> table(slots);
    const auto hash_of = [](std::string_view key) {
        return static_cast<std::uint64_t>(std::hash<std::string_view>{}(key));
    };
    const auto put = [&](std::uint64_t hash, std::uint32_t index) {
        std::size_t at = hash & (table.size() - 1);
        while (table[at].index != 0) at = (at + 1) & (table.size() - 1);
        table[at] = Slot{index, static_cast<std::uint32_t>(hash >> 32)};
    };
    auto place_hashed = [&](std::string_view key, std::uint64_t hash, const FileEntry* entry,
                            bool folder) -> std::pair<Seen*, bool> {
        if (2 * (seen.size() + 1) > table.size()) {
            // Grown, rarely: rebuilt from the views, which stay where they are.
            std::vector<Slot>(table.size() * 2).swap(table);
            for (std::size_t k = 0; k < seen.size(); ++k)
                put(hash_of(seen[k].key), static_cast<std::uint32_t>(k + 1));
        }
        const auto check = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t at = hash & (table.size() - 1); table[at].index != 0;
             at = (at + 1) & (table.size() - 1))
            if (table[at].check == check && seen[table[at].index - 1].key == key)
                return {&seen[table[at].index - 1], false};
        seen.push_back(Seen{key, entry, folder});
        put(hash, static_cast<std::uint32_t>(seen.size()));
        return {&seen.back(), true};
    };
    auto place = [&](std::string_view key, const FileEntry* entry, bool folder) {
        return place_hashed(key, hash_of(key), entry, folder);
    };
    // The files' keys and hashes first, so that the loop below can ask for
    // the slot of a file some way ahead: the table is far larger than the
    // caches, and waiting for each slot in turn took most of the time.
    std::vector<std::string_view> keys(entries.size());
    std::vector<std::uint64_t> hashes(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        std::string_view key = entries[k]->path;
        if (!is_own_key(key)) key = made.emplace_back(windows_name_key(key));
        keys[k] = key;
        hashes[k] = hash_of(key);
    }
    constexpr std::size_t ahead = 16;
    // The folder of the file before, seen with every folder above it: in a
    // sorted release most files share it, and need no look at their folders.
    std::string_view last_folder;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k + ahead < entries.size()) __builtin_prefetch(&table[hashes[k + ahead] & (table.size() - 1)]);
        const FileEntry* entry = entries[k];
        const std::string_view key = keys[k];
        auto [at, added] = place_hashed(key, hashes[k], entry, false);
        if (!added && at->folder) return NamedTwice{at->entry, entry, true};
        if (!added && at->entry->sha256 != entry->sha256) return NamedTwice{at->entry, entry, false};
        const auto deepest = key.rfind('/');
        const std::string_view folder_of =
            deepest != std::string_view::npos && deepest > 0 ? key.substr(0, deepest) : std::string_view();
        if (!folder_of.empty() && folder_of == last_folder) continue;
        last_folder = folder_of;
        // The folders above it, deepest first: one seen before has its parents seen too.
        for (auto slash = deepest; slash != std::string_view::npos && slash > 0;
             slash = key.rfind('/', slash - 1)) {
            const std::string_view folder = key.substr(0, slash);
            auto [above, new_folder] = place(folder, entry, true);
            if (!new_folder) {
                if (above->folder) break;
                return NamedTwice{above->entry, entry, true};
            }
        }
    }
    return std::nullopt;
}

namespace {

// Control characters written as escapes, so that a message stays one line.
std::string printable(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        const bool c1 = b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        if (b < 0x20 || b == 0x7F || c1) {
            static constexpr char digits[] = "0123456789ABCDEF";
            const unsigned cp = c1 ? static_cast<unsigned char>(name[++i]) : b;
            out += "\\u00";
            out += digits[cp >> 4];
            out += digits[cp & 0xF];
        } else {
            out += name[i];
        }
    }
    return out;
}

std::string quoted(std::string_view name) {
    // Appended piece by piece: GCC 12 sees a false overlap in the temporaries of operator+ here.
    std::string out = "\"";
    out.append(printable(name)).append("\"");
    return out;
}

// The first control character (C0, DEL or C1) of a name, or nothing.
std::optional<unsigned> control_character(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x20 || b == 0x7F) return b;
        if (b == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return next;
        }
    }
    return std::nullopt;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// The device a name opens on Windows instead of a file, or nothing. The part
// before the first dot counts, with its trailing spaces: "aux.txt", "Con .cfg".
std::optional<std::string> device_of(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    static constexpr std::string_view fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view device : fixed)
        if (equals_ignoring_ascii_case(stem, device)) return std::string(device);
    for (std::string_view port : {"COM", "LPT"}) {
        if (stem.size() < 4 || !equals_ignoring_ascii_case(stem.substr(0, 3), port)) continue;
        const std::string_view number = stem.substr(3);
        // The digits, and the superscripts one, two and three.
        if ((number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
            number == "\xC2\xB2" || number == "\xC2\xB3")
            return std::string(port) + std::string(number);
    }
    return std::nullopt;
}

// The first bytes of a long name, cut at a character boundary.
std::string beginning(std::string_view name) {
    std::size_t n = std::min<std::size_t>(name.size(), 24);
    while (n > 0 && n < name.size() && is_continuation(static_cast<unsigned char>(name[n]))) --n;
    return std::string(name.substr(0, n)) + "...";
}

std::string component_reason(std::string_view name) {
    if (auto control = control_character(name)) {
        static constexpr char digits[] = "0123456789ABCDEF";
        return quoted(name) + " holds a control character (U+00" + digits[*control >> 4] +
               digits[*control & 0xF] + "), which Windows does not allow in a name";
    }
    if (auto at = name.find_first_of("<>:\"|?*"); at != std::string_view::npos)
        return quoted(name) + " holds '" + name[at] + "', which Windows does not allow in a name";
    if (name.back() == '.' || name.back() == ' ')
        return quoted(name) + " ends in " + (name.back() == '.' ? "a dot" : "a space") +
               ", which Windows drops from a name, so a game cannot open it by that name";
    if (auto device = device_of(name))
        return quoted(name) + " is the device " + *device +
               " on Windows (as is any name that begins with it and a dot), so a game cannot open it as a "
               "file";
    // A UTF-8 name never has more UTF-16 units than bytes, so the bytes bound both.
    if (name.size() > longest_release_name)
        return quoted(beginning(name)) + " is " + std::to_string(name.size()) +
               " bytes long; a name may have " + std::to_string(longest_release_name) +
               " at most, so that the launcher's partial files beside it stay within the 255 a file system "
               "allows";
    return {};
}

}  // namespace

std::string windows_name_reason(std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        if (end > start) {
            if (std::string why = component_reason(path.substr(start, end - start)); !why.empty()) return why;
        }
        start = end + 1;
    }
    return {};
}

std::string build_name_reason(std::string_view build) {
    if (!is_safe_path(build) || build.find_first_of("/\\") != std::string_view::npos)
        return "a build is one folder name, and " + quoted(build) + " is not one";
    return windows_name_reason(build);
}

std::optional<NameRefusal> release_name_refusal(const Manifest& manifest) {
    if (std::string why = build_name_reason(manifest.build); !why.empty())
        return NameRefusal{manifest.build, std::move(why)};
    if (std::string why = windows_name_reason(manifest.launcher.path); !why.empty())
        return NameRefusal{manifest.launcher.path, std::move(why)};
    for (const FileEntry& entry : manifest.game)
        if (std::string why = windows_name_reason(entry.path); !why.empty())
            return NameRefusal{entry.path, std::move(why)};
    if (auto twice = one_file_named_twice(manifest))
        return NameRefusal{twice->second->path, named_twice_reason(*twice)};
    return std::nullopt;
}

std::string named_twice_reason(const NamedTwice& twice) {
    if (twice.file_and_folder)
        return "Windows takes it and " + quoted(twice.first->path) +
               " for one name, as a file and as a folder above a file, since letter case does not count "
               "there";
    return "Windows takes it and " + quoted(twice.first->path) +
           " for one file, since letter case, '\\' for '/' and trailing dots and spaces do not count there, "
           "but "
           "their content differs";
}

std::string printable_name(std::string_view name) { return printable(name); }

}  // namespace quenwold
