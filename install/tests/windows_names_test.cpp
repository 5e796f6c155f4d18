/*
 * Checks which file, folder and build names a release may carry so that Windows can store them.
 * Most tests walk a table of cases through one function: the key under which two spellings count
 * as one name, the search for a pair that shares a key, and the reason a single name is refused.
 * The last test runs them together on one manifest and fixes which refusal is reported first.
 * Expected reasons are matched as parts of the text, so wording around them may change, while an
 * empty expected reason means the name must be accepted.
 */
#include "quenwold/install/windows_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../src/upcase_table.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/partial.hpp"

namespace quenwold {
namespace {

// The count is in pieces, not bytes: a two-byte piece repeated 113 times gives 226 bytes. The
// length cases below rely on this.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Only equality of two keys is checked, never the text of a key, so its form may change as long as
// the same spellings still meet. Trailing dots and spaces go from each part of the path, not just
// the last: "data./x.pak. ." meets "data/x.pak". A byte that is not UTF-8 stays as it is while the
// letters around it still lose their case, as "a\xFF" and "A\xFF" show.
TEST(WindowsNameKey, OneNameExactlyWhereWindowsTakesOne) {
    struct Case {
        const char* a;
        const char* b;
        bool one_name;
    };
    constexpr Case cases[] = {
        {"Data/X.PAK", "data/x.pak", true},
        {"data\\x.pak", "data/x.pak", true},
        {"data./x.pak. .", "data/x.pak", true},
        {"a b/c", "a b/c", true},
        {"x..", "x", true},
        // Every UTF-16 unit through the uppercase table, one to one.
        {"Äpfel.pak", "äpfel.pak", true},
        {"ÉTÉ/Ünïcode", "été/üNÏCODE", true},
        {"Σ", "σ", true},
        {"σ", "ς", true},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
        {"Жук", "жУК", true},
        {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82", true},  // fullwidth AB, ab
        {"\xC4\xB1", "I", true},                                         // dotless i has I as its capital
        // No unit becomes two, and nothing is normalised.
        {"ß", "SS", false},
        {"ß", "ẞ", false},
        {"straße", "STRASSE", false},
        {"\xC3\xA9", "e\xCC\x81", false},                 // é precomposed, decomposed
        {"\xEF\xBD\x81", "a", false},                     // fullwidth a is not a
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", false},  // Deseret capital and small long i
        {"\xE2\x84\xAA", "k", false},                     // the Kelvin sign has no capital of its own
        {"\xFF", "\xFE", false},                          // not UTF-8: kept as it is
        {"a\xFF", "A\xFF", true},
    };
    for (auto [a, b, one_name] : cases)
        EXPECT_EQ(windows_name_key(a) == windows_name_key(b), one_name) << a << " against " << b;
}

TEST(WindowsNameKey, TheTableRisesAndMapsWithinTheBmp) {
    const auto pairs = upcase_pairs();
    // Stops here on an empty or cut-down table, for which the order check and the loop below would
    // pass without looking at much.
    ASSERT_GT(pairs.size(), 1000u);
    EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end(),
                               [](const UpcasePair& x, const UpcasePair& y) { return x.unit < y.unit; }));
    for (const UpcasePair& p : pairs) {
        // A unit that is its own capital has no place in the table; a lookup that finds nothing
        // already means "unchanged".
        EXPECT_NE(p.unit, p.upper);
        // Characters beyond the BMP are two surrogate units in UTF-16. Mapping one half alone
        // would turn the character into another, so the Deseret letters above keep separate keys.
        EXPECT_FALSE(p.unit >= 0xD800 && p.unit <= 0xDFFF) << p.unit;
    }
}

// Hash and size both come from the content, so two entries made from the same text count as the
// same content whatever their paths are.
FileEntry file(std::string path, std::string_view content) {
    return FileEntry{std::move(path), sha256_hex(content), content.size()};
}

TEST(OneFileNamedTwice, SpellingsOfOneWindowsNameWithOtherContent) {
    struct Case {
        const char* name;
        std::vector<FileEntry> game;
        const char* first;  // nullptr: none named twice
        const char* second;
        bool file_and_folder = false;
    };
    // The pair expected is the one completed first in list order: in x, a, A, X the name x comes
    // first, but A closes its pair at the third entry and X only at the fourth, so a and A are
    // reported. Equal content excuses two spellings of one file, yet not a file and a folder of
    // one name.
    const Case cases[] = {
        {"distinct names", {file("data/a.pak", "a"), file("data/b.pak", "b")}, nullptr, nullptr},
        {"one path twice", {file("data/d.pak", "1"), file("data/d.pak", "2")}, "data/d.pak", "data/d.pak"},
        {"letter case", {file("Data/D.pak", "1"), file("data/d.PAK", "2")}, "Data/D.pak", "data/d.PAK"},
        {"backslash", {file("data/d.pak", "1"), file("data\\d.pak", "2")}, "data/d.pak", "data\\d.pak"},
        {"trailing dot and space",
         {file("data/d.pak", "1"), file("data. /d.pak .", "2")},
         "data/d.pak",
         "data. /d.pak ."},
        {"the launcher", {file("Launcher.EXE", "2")}, "launcher.exe", "Launcher.EXE"},
        {"same content", {file("data/d.pak", "1"), file("DATA/d.pak", "1")}, nullptr, nullptr},
        {"non-ASCII letter case", {file("Äpfel.pak", "1"), file("äpfel.pak", "2")}, "Äpfel.pak", "äpfel.pak"},
        {"final sigma", {file("ΟΔΟΣ/a", "1"), file("οδος/a", "2")}, "ΟΔΟΣ/a", "οδος/a"},
        {"sharp s is not SS", {file("straße", "1"), file("STRASSE", "2")}, nullptr, nullptr},
        {"the first pair of three",
         {file("x", "1"), file("a", "1"), file("A", "2"), file("X", "2")},
         "a",
         "A"},
        // A file and a folder of one name: Windows cannot hold both.
        {"a file, then a folder",
         {file("readme", "1"), file("README/notes.txt", "2")},
         "readme",
         "README/notes.txt",
         true},
        {"a folder, then a file",
         {file("README/notes.txt", "2"), file("readme", "1")},
         "README/notes.txt",
         "readme",
         true},
        {"deeper, in other case",
         {file("Data/Äx/y/z", "1"), file("data/äX", "2")},
         "Data/Äx/y/z",
         "data/äX",
         true},
        {"same content is no help", {file("a/b", "1"), file("A", "1")}, "a/b", "A", true},
        {"folder names that only begin alike",
         {file("ab/c", "1"), file("a", "2"), file("a b/c", "3")},
         nullptr,
         nullptr},
        {"files in one folder", {file("d/a", "1"), file("D/b", "2"), file("d/c/e", "3")}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Manifest m;
        // The launcher is part of each manifest, so a game file can clash with it too; it then
        // comes first in the pair, as "Launcher.EXE" shows.
        m.launcher = file("launcher.exe", "the launcher");
        m.game = c.game;
        auto twice = one_file_named_twice(m);
        if (!c.first) {
            // gtest evaluates the streamed message only when the expectation fails, so an empty
            // result is not dereferenced here.
            EXPECT_FALSE(twice) << c.name << ": " << twice->first->path << ", " << twice->second->path;
            continue;
        }
        // Has to be an ASSERT, since the lines below dereference the result.
        ASSERT_TRUE(twice) << c.name;
        EXPECT_EQ(twice->first->path, c.first) << c.name;
        EXPECT_EQ(twice->second->path, c.second) << c.name;
        EXPECT_EQ(twice->file_and_folder, c.file_and_folder) << c.name;
    }
}

TEST(WindowsNameReason, RefusesWhatWindowsCannotStoreOrAGameCannotOpen) {
    struct Case {
        // A std::string rather than a char pointer, because one case holds a zero byte and is
        // built with its length, 5, to keep what follows it.
        std::string path;
        std::string reason;  // a part of it; empty: the name is fine
    };
    // Each part of a path is judged by itself, and the reason quotes that part alone. A device
    // name counts up to its first dot, less any space before it, so "Prn.tar.gz" and "Con .cfg"
    // are refused. COM and LPT need exactly one digit after them, where a superscript one or three
    // also counts: "COM10" and "LPT" pass.
    const std::vector<Case> cases = {
        {"data/level 1.pak", ""},
        {"...a", ""},
        {".cfg", ""},
        {"a..b.pak", ""},
        {"日本/データ.bin", ""},
        {"a<b", "\"a<b\" holds '<', which Windows does not allow in a name"},
        {"a>b", "holds '>'"},
        {"dir/a:b", "holds ':'"},
        {"a\"b", "holds '\"'"},
        {"a|b", "holds '|'"},
        {"what?/x", "\"what?\" holds '?'"},
        {"*.pak", "holds '*'"},
        {"a\tb", "\"a\\u0009b\" holds a control character (U+0009)"},
        {"line\nend", "\"line\\u000Aend\" holds a control character (U+000A)"},
        {std::string("nul\0x", 5), "(U+0000)"},
        {"a\x1f", "(U+001F)"},
        {"a\x7f", "(U+007F)"},
        {"a\xC2\x85", "(U+0085)"},
        {"CON", "\"CON\" is the device CON on Windows"},
        {"con", "is the device CON"},
        {"aux.txt", "\"aux.txt\" is the device AUX"},
        {"COM1.dat", "is the device COM1"},
        {"data/lpt9", "\"lpt9\" is the device LPT9"},
        {"Prn.tar.gz", "is the device PRN"},
        {"NUL", "is the device NUL"},
        {"com0", "is the device COM0"},
        {"COM\xC2\xB9", "is the device COM\xC2\xB9"},
        {"lpt\xC2\xB3.log", "is the device LPT\xC2\xB3"},
        {"CONIN$", "is the device CONIN$"},
        {"conout$.txt", "is the device CONOUT$"},
        {"Con .cfg", "is the device CON"},
        {"CONSOLE", ""},
        {"COM10", ""},
        {"auxiliary.txt", ""},
        {"xcon", ""},
        {"LPT", ""},
        {"COM\xC2\xB4", ""},
        {"trail.", "\"trail.\" ends in a dot, which Windows drops from a name"},
        {"trail ", "\"trail \" ends in a space"},
        {"folder./x", "\"folder.\" ends in a dot"},
        {"CON.", "ends in a dot"},
    };
    for (const Case& c : cases) {
        const std::string why = windows_name_reason(c.path);
        // The empty reason needs its own branch: find("") succeeds in any text, so the check below
        // would accept a refusal.
        if (c.reason.empty()) {
            EXPECT_EQ(why, "") << c.path;
        } else {
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.path << ": " << why;
        }
    }
}

TEST(WindowsNameReason, NamesLeaveRoomForThePartialFileBesideThem) {
    struct Case {
        std::string path;
        bool fine;
    };
    // The limit is in UTF-8 bytes for one part of the path, not for the whole: "data/", 226
    // letters and "/a" make 233 bytes and pass. Counting UTF-16 units would let through 57
    // four-byte characters, which are only 114 units but 228 bytes.
    const Case cases[] = {
        {repeat("x", 222) + ".pak", true},
        {repeat("x", 223) + ".pak", false},
        {"data/" + repeat("x", 226) + "/a", true},
        {"data/" + repeat("x", 227) + "/a", false},
        {repeat("\xC3\xA9", 113), true},                // 226 bytes, 113 UTF-16 units
        {repeat("\xC3\xA9", 113) + "a", false},         // 227 bytes
        {repeat("\xE6\x97\xA5", 75) + "a", true},       // 226 bytes
        {repeat("\xE6\x97\xA5", 76), false},            // 228 bytes
        {repeat("\xF0\x9F\x8E\xAE", 56) + "ab", true},  // 226 bytes, 114 units
        {repeat("\xF0\x9F\x8E\xAE", 57), false},        // 228 bytes
    };
    for (const Case& c : cases) {
        const std::string why = windows_name_reason(c.path);
        EXPECT_EQ(why.empty(), c.fine) << c.path.size() << " bytes: " << why;
        if (!c.fine) {
            EXPECT_NE(why.find(" bytes long; a name may have 226 at most"), std::string::npos) << why;
        }
    }
}

// The longest name with the longest partial beside it: a sibling takes its
// usual partial name, so it gets "{name}.{16 digits}.part" and its record.
TEST(WindowsNameReason, TheLongestNamesPartialAndRecordFitTheFileSystem) {
    // Leaves four bytes for ".pak" or ".bin", so both names have exactly the longest length. They
    // share a stem and differ only in the extension.
    const std::string stem = repeat("x", longest_release_name - 4);
    const std::vector<FileEntry> game = {file(stem + ".pak", "1"), file(stem + ".bin", "2")};
    // Ties the sizes below to a name that the check really accepts.
    ASSERT_EQ(windows_name_reason(game[1].path), "");
    const auto partials = partial_files(platform::Path("folder"), game);
    ASSERT_EQ(partials.size(), 2u);
    // A name of 226 bytes grows by a dot, 16 digits and ".part" to 248, which leaves 7 bytes of
    // the 255 for what the record's name adds.
    EXPECT_EQ(partials[1].path.filename().string(), stem + ".bin." + game[1].sha256.substr(0, 16) + ".part");
    for (const PartialFile& p : partials) {
        EXPECT_LE(p.path.filename().string().size(), 255u);
        EXPECT_LE(p.record.filename().string().size(), 255u);
    }
    // Equality, not just a bound: raising the longest name by one byte would push the record past
    // 255, and lowering it would give room away.
    EXPECT_EQ(partials[1].record.filename().string().size(), 255u);
}

TEST(BuildNameReason, ABuildIsOneNameWindowsCanUseAsAFolder) {
    struct Case {
        const char* build;
        const char* reason;  // a part of it; empty: fine
    };
    // The rules for file names hold here too, so "Lpt1.5" is a device despite looking like a
    // version. On top of them a build must be a single folder name, which rules out a slash, ".."
    // and the empty string.
    constexpr Case cases[] = {
        {"1042", ""},
        {"1042-hotfix.2", ""},
        {"1.0.0", ""},
        {"aux", "is the device AUX"},
        {"Lpt1.5", "is the device LPT1"},
        {"1.0.", "ends in a dot"},
        {"1.0 ", "ends in a space"},
        {"1.0?", "holds '?'"},
        {"a/b", "a build is one folder name, and \"a/b\" is not one"},
        {"..", "is not one"},
        {"", "is not one"},
    };
    for (auto [build, reason] : cases) {
        const std::string why = build_name_reason(build);
        if (*reason == '\0') {
            EXPECT_EQ(why, "") << build;
        } else {
            EXPECT_NE(why.find(reason), std::string::npos) << build << ": " << why;
        }
    }
}

TEST(ReleaseNameRefusal, TheBuildThenTheLauncherThenEachFileThenPairs) {
    Manifest m;
    m.build = "100";
    m.launcher = file("launcher.exe", "l");
    // Holds two faults at once. CON is last in the list but is still the one reported, because
    // each name is judged alone before names are compared in pairs.
    m.game = {file("ok.pak", "1"), file("Äpfel.pak", "2"), file("äpfel.pak", "3"), file("CON", "4")};
    auto refused = release_name_refusal(m);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->name, "CON");

    // Without CON only the pair is left. The refusal carries the second name of the pair, and its
    // reason quotes the first.
    m.game.pop_back();
    refused = release_name_refusal(m);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->name, "äpfel.pak");
    EXPECT_NE(refused->reason.find("Windows takes it and \"Äpfel.pak\" for one file"), std::string::npos)
        << refused->reason;

    // The clashing pair stays in the manifest, so the launcher's fault has to outrank it; the bad
    // build set next has to outrank both.
    m.launcher.path = "launcher?.exe";
    EXPECT_EQ(release_name_refusal(m)->name, "launcher?.exe");
    m.build = "aux";
    EXPECT_EQ(release_name_refusal(m)->name, "aux");

    // Build and launcher must be valid again, or they would be reported before the file and folder
    // clash.
    m.build = "100";
    m.launcher.path = "launcher.exe";
    m.game = {file("readme", "1"), file("README/notes.txt", "2")};
    refused = release_name_refusal(m);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->name, "README/notes.txt");
    EXPECT_NE(refused->reason.find("as a file and as a folder"), std::string::npos) << refused->reason;

    // The same word at another depth is no clash, since whole paths are compared and not their
    // last parts.
    m.game = {file("readme", "1"), file("notes/README.txt", "2")};
    EXPECT_FALSE(release_name_refusal(m));
}

}  // namespace
}  // namespace quenwold
