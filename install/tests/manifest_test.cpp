/*
 * Checks which manifests parse_manifest accepts, what it stores from them and the message for each
 * refusal. A manifest, and each file entry in it, may be an object with named members or an array
 * with fixed places, and the first tests hold both forms to one expected value. Later tables
 * append optional members to a common head and compare either the stored values or the error. The
 * largest test reads generated manifests of 9,000 files by two routes and requires equal results,
 * with and without chunks. The last test covers the separate check for digest text.
 */
#include "quenwold/install/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/not_digests.hpp"

namespace quenwold {
namespace {

constexpr std::string_view sha_a = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// "AB" and "cd" are no SHA-256 digests; they show that parsing keeps the text as written, case
// included, and leaves the check of its form to others. The largest size is the top of the
// unsigned 64-bit range. The optional members are empty because neither document that is compared
// with this value has them.
const Manifest expected_manifest{
    "1.2",
    "77",
    "Fixed the bridge.\nNew boat.",
    {"launcher.exe", std::string(sha_a), 1234},
    {{"quenwold.exe", "AB", 0}, {"data/level.1/a.pak", "cd", 18446744073709551615u}},
    std::nullopt,
    std::nullopt,
    std::nullopt,
    std::nullopt,
    std::nullopt,
    std::nullopt,
};

TEST(ParseManifest, ReadsTheObjectForm) {
    // The second game entry lists its members in another order than the first, so they must be
    // matched by name, not by position.
    auto m = parse_manifest(R"({
  "version": "1.2",
  "build": "77",
  "notes": "Fixed the bridge.\nNew boat.",
  "launcher": {"path": "launcher.exe", "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "size": 1234},
  "game": [
    {"path": "quenwold.exe", "sha256": "AB", "size": 0},
    {"size": 18446744073709551615, "sha256": "cd", "path": "data/level.1/a.pak"}
  ]
}
)");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, expected_manifest);
}

TEST(ParseManifest, ReadsTheArrayFormAndMixes) {
    // The places are version, build, notes, launcher, game, and in an entry path, sha256, size.
    // The form is chosen for each record by itself: the second game entry is an object inside an
    // array.
    auto array = parse_manifest(
        R"(["1.2", "77", "Fixed the bridge.\nNew boat.", ["launcher.exe", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 1234],
            [["quenwold.exe", "AB", 0], {"path": "data/level.1/a.pak", "sha256": "cd", "size": 18446744073709551615}]])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, expected_manifest);
}

TEST(ParseManifest, AcceptedVariations) {
    struct Case {
        const char* name;
        std::string_view document;
        std::string_view notes;
        std::size_t game_files;
    };
    constexpr Case cases[] = {
        {"no notes", R"({"version": "1", "build": "2", "launcher": ["l", "s", 1], "game": []})", "", 0},
        {"unknown members everywhere",
         R"({"cohort": {"a": [1, 2]}, "version": "1", "build": "2", "launcher": {"x": {"a": [1, 2]}, "path": "l",
            "sha256": "s", "size": 1, "y": null}, "game": [{"path": "g", "channel": {"a": [1, 2]}, "sha256": "s",
            "size": 2}], "notes": "n", "z": [{}]})",
         "n", 1},
        {"escaped member names",
         R"({"ver\u0073ion": "1", "build": "2", "launcher": ["l", "s", 1], "game": []})", "", 0},
        {"unicode notes",
         R"({"notes": "\u00e9\ud83d\ude00", "version": "1", "build": "2", "launcher": ["l", "s", 1], "game": []})",
         "\xC3\xA9\xF0\x9F\x98\x80", 0},
        {"white space around",
         " \t\r\n{\"version\": \"1\", \"build\": \"2\", \"launcher\": [\"l\", \"s\", 1], \"game\": []}\r\n "
         "\t",
         "", 0},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.document);
        // The name tells the rows apart; a refused document has no manifest to look into, so the
        // test ends here.
        ASSERT_TRUE(m) << c.name << ": " << m.error();
        EXPECT_EQ(m->notes, c.notes) << c.name;
        EXPECT_EQ(m->game.size(), c.game_files) << c.name;
    }
}

// The record-level errors: missing, duplicate and short records, and the
// forms of size.
TEST(ParseManifest, RecordErrors) {
    struct Case {
        std::string_view document, error;
    };
    // A missing member is known only when the object ends, so it is reported at the closing brace,
    // column 2 for {}, and of several the first in record order is named. A duplicate is reported
    // at the closing quote of the second name, before its value is read. In an array, absent notes
    // still fill their place: ["1", "2"] fails at launcher with length 3, just as ["1", "2", ""]
    // does. An extra element is reported at its own first byte, and -1 is an invalid value where
    // 1.0 is an invalid type.
    constexpr Case cases[] = {
        {R"({"version": "1", "build": "2", "notes": null, "launcher": ["l", "s", 1], "game": []})",
         "invalid type: null, expected a string at line 1 column 44"},
        {R"({"Version": "1", "build": "2", "launcher": ["l", "s", 1], "game": []})",
         "missing field `version` at line 1 column 69"},
        {R"({"version": "1", "launcher": ["l", "s", 1], "game": []})",
         "missing field `build` at line 1 column 55"},
        {R"({"version": "1", "build": "2", "game": []})", "missing field `launcher` at line 1 column 42"},
        {R"({"version": "1", "build": "2", "launcher": ["l", "s", 1]})",
         "missing field `game` at line 1 column 57"},
        {R"({"version": "1", "build": "2", "launcher": {"path": "l", "size": 1}, "game": []})",
         "missing field `sha256` at line 1 column 67"},
        {"{}", "missing field `version` at line 1 column 2"},
        {R"({"version": "1", "version": "2"})", "duplicate field `version` at line 1 column 26"},
        {R"({"notes": "", "notes" : ""})", "duplicate field `notes` at line 1 column 21"},
        {R"({"version": "1", "build": "2", "launcher": ["l", "s", 1], "game": [{"path": "a", "path": "b"}]})",
         "duplicate field `path` at line 1 column 87"},
        {"[]", "invalid length 0, expected struct Manifest with 5 elements at line 1 column 2"},
        {R"(["1", "2"])", "invalid length 3, expected struct Manifest with 5 elements at line 1 column 10"},
        {R"(["1", "2", ""])",
         "invalid length 3, expected struct Manifest with 5 elements at line 1 column 14"},
        {R"(["1", "2", "", ["l", "s", 1]])",
         "invalid length 4, expected struct Manifest with 5 elements at line 1 column 29"},
        {R"(["1", "2", "", ["l", "s"], []])",
         "invalid length 2, expected struct FileEntry with 3 elements at line 1 column 25"},
        {R"(["1", "2", "", ["l", "s", 1], [], 6])", "trailing characters at line 1 column 35"},
        {R"(["1", "2", "", ["l", "s", 1, 2], []])", "trailing characters at line 1 column 30"},
        {R"(["1", "2", "", ["l", "s", 1], [],])", "trailing comma at line 1 column 34"},
        {R"(["1", "2", "", ["l", "s", 1], []] [])", "trailing characters at line 1 column 35"},
        {R"(["1", "2", "", ["l", "s", -1], []])",
         "invalid value: integer `-1`, expected u64 at line 1 column 28"},
        {R"(["1", "2", "", ["l", "s", 1.0], []])",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 29"},
        {R"(["1", "2", "", ["l", "s", 1e3], []])",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 29"},
        {R"(["1", "2", "", ["l", "s", "12"], []])",
         "invalid type: string \"12\", expected u64 at line 1 column 30"},
        {R"(["1", "2", "", ["l", "s", 18446744073709551616], []])",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 46"},
        {R"(["1", "2", "", ["l", "s", -18446744073709551616], []])",
         "invalid type: floating point `-1.8446744073709552e19`, expected u64 at line 1 column 47"},
        {R"(["1", "2", "", ["l", "s", null], []])", "invalid type: null, expected u64 at line 1 column 30"},
        {R"(["1", "2", "", ["l", "s", [1]], []])",
         "invalid type: sequence, expected u64 at line 1 column 27"},
        {R"(["1", "2", "", ["l", "s", 1e999], []])", "number out of range at line 1 column 31"},
        {R"(["1", "2", "", ["l", "s", 1], [5]])",
         "invalid type: integer `5`, expected struct FileEntry at line 1 column 32"},
        {R"({"version": "1", "build": "2", "launcher": ["l", "s", 1], "game": [{"path": "a"}]})",
         "missing field `sha256` at line 1 column 80"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.document);
        EXPECT_EQ(m ? "<accepted>" : m.error(), c.error) << c.document;
    }
}

TEST(ParseManifest, SizeLimits) {
    // 9007199254740993 is 2 to the power 53 plus 1, the first whole number a double cannot hold.
    // If sizes passed through floating point, it would come back as 9007199254740992.
    for (auto [literal, size] :
         {std::pair{"0", std::uint64_t{0}}, std::pair{"18446744073709551615", UINT64_MAX},
          std::pair{"9007199254740993", std::uint64_t{9007199254740993u}}}) {
        auto m = parse_manifest(std::string(R"(["1", "2", "", ["l", "s", )") + literal + "], []]");
        ASSERT_TRUE(m) << literal << ": " << m.error();
        EXPECT_EQ(m->launcher.size, size) << literal;
    }
}

// serial and expires: optional members of the object form. A launcher that
// predates them skips them as unknown members; this one reads them strictly.
TEST(ParseManifest, SerialAndExpiry) {
    // The closing brace is left off so that members can be added. The head is 68 bytes long, which
    // explains the columns below: in the row with serial -1, the comma is byte 69 and the last
    // digit byte 82.
    const std::string head = R"({"version": "1", "build": "2", "launcher": ["l", "s", 1], "game": [])";
    struct Case {
        std::string members;  // appended to head's object
        std::optional<std::uint64_t> serial;
        std::optional<std::int64_t> expires;
        std::string error;  // empty: accepted
    };
    // The rows fix what counts as a time. Lower case t and z are accepted, and a fraction is
    // dropped rather than rounded, so 00:00:01.999 gives 1. A date alone is refused, and so is
    // +00:00, although it names the same offset as Z. A serial of 0 is a value of its own and not
    // the same as none.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, ""},
        {R"(, "serial": 7, "expires": "2027-01-20T00:00:00Z")", 7, 1800403200, ""},
        {R"(, "expires": "1970-01-01t00:00:01.999z", "serial": 0)", 0, 1, ""},
        {R"(, "serial": 18446744073709551615)", UINT64_MAX, std::nullopt, ""},
        {R"(, "serial": -1)", {}, {}, "invalid value: integer `-1`, expected u64 at line 1 column 82"},
        {R"(, "serial": 7.0)",
         {},
         {},
         "invalid type: floating point `7.0`, expected u64 at line 1 column 83"},
        {R"(, "serial": "7")", {}, {}, "invalid type: string \"7\", expected u64 at line 1 column 83"},
        {R"(, "serial": null)", {}, {}, "invalid type: null, expected u64 at line 1 column 84"},
        {R"(, "serial": 18446744073709551616)",
         {},
         {},
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 100"},
        {R"(, "serial": 1, "serial": 2)", {}, {}, "duplicate field `serial` at line 1 column 91"},
        {R"(, "expires": 1800403200)",
         {},
         {},
         "invalid type: integer `1800403200`, expected a string at line 1 column 91"},
        {R"(, "expires": "2027-01-20")",
         {},
         {},
         "invalid value: string \"2027-01-20\", expected an RFC 3339 UTC time at line 1 column 93"},
        {R"(, "expires": "2027-01-20T00:00:00+00:00")",
         {},
         {},
         "invalid value: string \"2027-01-20T00:00:00+00:00\", expected an RFC 3339 UTC time at line 1 "
         "column 108"},
        {R"(, "expires": null)", {}, {}, "invalid type: null, expected a string at line 1 column 85"},
    };
    for (const Case& c : cases) {
        const std::string document = head + c.members + "}";
        auto m = parse_manifest(document);
        if (!c.error.empty()) {
            EXPECT_EQ(m ? "<accepted>" : m.error(), c.error) << document;
            // The braces standing for serial and expires in a refused row are only fillers; the
            // loop moves on before they are compared.
            continue;
        }
        ASSERT_TRUE(m) << document << ": " << m.error();
        EXPECT_EQ(m->serial, c.serial) << document;
        EXPECT_EQ(m->expires, c.expires) << document;
    }
}

// product and platform: optional members of the object form, read as any
// text (what the text must be is the launcher's to decide). Members that
// later manifests add are skipped.
TEST(ParseManifest, ProductAndPlatform) {
    const std::string head = R"({"version": "1", "build": "2", "launcher": ["l", "s", 1], "game": [])";
    struct Case {
        std::string members;  // appended to head's object
        std::optional<std::string> product, platform;
        std::string error;  // empty: accepted
    };
    // An empty product is kept as present but empty, which differs from a manifest that has none.
    // null does not mean absent: it is refused like any other value that is not text. A repeated
    // member is refused even when both values are the same.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, ""},
        {R"(, "product": "quenwold", "platform": "linux-x64")", "quenwold", "linux-x64", ""},
        {R"(, "platform": "windows-x64")", std::nullopt, "windows-x64", ""},
        {R"(, "platform": "macos-arm64", "product": "")", "", "macos-arm64", ""},
        {R"(, "channel": "beta", "rollout": 5, "product": "quenwold")", "quenwold", std::nullopt, ""},
        {R"(, "product": null)", {}, {}, "invalid type: null, expected a string at line 1 column 85"},
        {R"(, "platform": 7)", {}, {}, "invalid type: integer `7`, expected a string at line 1 column 83"},
        {R"(, "product": ["quenwold"])",
         {},
         {},
         "invalid type: sequence, expected a string at line 1 column 82"},
        {R"(, "platform": "linux-x64", "platform": "linux-x64")",
         {},
         {},
         "duplicate field `platform` at line 1 column 105"},
    };
    for (const Case& c : cases) {
        const std::string document = head + c.members + "}";
        auto m = parse_manifest(document);
        if (!c.error.empty()) {
            EXPECT_EQ(m ? "<accepted>" : m.error(), c.error) << document;
            continue;
        }
        ASSERT_TRUE(m) << document << ": " << m.error();
        EXPECT_EQ(m->product, c.product) << document;
        EXPECT_EQ(m->platform, c.platform) << document;
    }
    // parse_manifest steps over "chunks" without looking at its form, so [{"a": 1}] and an empty
    // array both pass, although the member stands before required ones.
    auto chunked = parse_manifest(
        R"({"version": "1", "build": "2", "launcher": {"path": "l", "sha256": "s", "size": 1, "chunks": [{"a": 1}]},
            "game": [{"path": "g", "chunks": [], "sha256": "t", "size": 2}]})");
    ASSERT_TRUE(chunked) << chunked.error();
    // The expected entry is built from path, digest and size alone, so equality also shows that
    // the skipped chunks left nothing behind.
    EXPECT_EQ(chunked->game, (std::vector<FileEntry>{{"g", "t", 2}}));
}

// channel and rollout: optional members of the object form; a rollout is a
// whole percentage, and anything else refuses the manifest rather than
// reaching more installs than its publisher meant.
TEST(ParseManifest, ChannelAndRollout) {
    const std::string head = R"({"version": "1", "build": "2", "launcher": ["l", "s", 1], "game": [])";
    struct Case {
        std::string members;
        std::optional<std::string> channel;
        std::optional<std::uint32_t> rollout;
        std::string error;  // a prefix of it; empty: accepted
    };
    // Both ends of the range are allowed: 0 and 100 pass, 101 and -1 do not. A rollout of 0 is
    // stored as 0 and must stay distinct from a manifest without one. Neither the text "10" nor
    // the fraction 10.5 is converted.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, ""},
        {R"(, "channel": "beta", "rollout": 10)", "beta", 10, ""},
        {R"(, "rollout": 0)", std::nullopt, 0, ""},
        {R"(, "rollout": 100, "channel": "live")", "live", 100, ""},
        {R"(, "rollout": 101)", {}, {}, "invalid value: integer `101`, expected a percentage from 0 to 100"},
        {R"(, "rollout": -1)", {}, {}, "invalid value: integer `-1`"},
        {R"(, "rollout": 10.5)", {}, {}, "invalid type"},
        {R"(, "rollout": "10")", {}, {}, "invalid type: string"},
        {R"(, "channel": 1)", {}, {}, "invalid type: integer `1`, expected a string"},
        {R"(, "channel": "a", "channel": "b")", {}, {}, "duplicate field `channel`"},
    };
    for (const Case& c : cases) {
        const std::string document = head + c.members + "}";
        auto m = parse_manifest(document);
        if (!c.error.empty()) {
            // Tests !m first because error() may only be called on a failed result. Comparing the
            // start of the text leaves out the position, which the tables above already check for
            // similar faults.
            EXPECT_TRUE(!m && m.error().starts_with(c.error))
                << document << ": " << (m ? "<accepted>" : m.error());
            continue;
        }
        ASSERT_TRUE(m) << document << ": " << m.error();
        EXPECT_EQ(m->channel, c.channel) << document;
        EXPECT_EQ(m->rollout, c.rollout) << document;
    }
}

// The array form stays the five fields it always was, so an array that a
// launcher from before serial reads is read the same way here.
TEST(ParseManifest, TheArrayFormHasNoPlaceForSerialOrExpiry) {
    // The sixth element is refused at its own byte, column 35, instead of being taken for a
    // serial.
    EXPECT_EQ(parse_manifest(R"(["1", "2", "", ["l", "s", 1], [], 7])").error(),
              "trailing characters at line 1 column 35");
    // The shortest accepted array is not shortened by the optional members either: the message
    // still counts 5 elements.
    EXPECT_EQ(parse_manifest(R"(["1", "2"])").error(),
              "invalid length 3, expected struct Manifest with 5 elements at line 1 column 10");
}

// A large manifest's game files are read on every core when they have the
// form the publisher writes. Each document here is read as it is and once
// more with an element of the array form first, on the array's own line,
// which only the reader of every form takes: both must give the same files
// (less that first one) or the same error, at the same line and column.
TEST(ParseManifest, ALargeManifestReadsAsTheReaderOfEveryFormReadsIt) {
    // An entry takes about 127 bytes with its comma and newline, so 9,000 of them come to some
    // 1.14 million bytes, against 1,048,576 in 1 MiB. Fewer or shorter entries could fall below
    // that size, and the test would then no longer cover the large case.
    constexpr std::size_t files = 9'000;  // over 1 MiB of entries, in three stretches
    const std::string sha(64, 'e');
    // The index goes into both the name and the size, so no two elements are equal, and one that
    // is lost, repeated or out of order shows up in the comparison.
    auto line = [&](std::size_t i) {
        return "    {\"path\": \"data/" + std::to_string(i % 97) + "/f" + std::to_string(i) +
               ".dat\", \"sha256\": \"" + sha + "\", \"size\": " + std::to_string(i) + "}";
    };
    const std::string chunks = R"(, "chunks": {"sha256": ")" + sha + R"(", "size": 7})";
    // Takes off the closing brace of the normal line, adds the extra members and closes it again,
    // so the result differs from its neighbours only at the end.
    auto entry_with = [&](std::size_t i, std::string_view member_tail) {
        std::string l = line(i);
        return l.substr(0, l.size() - 1) + std::string(member_tail) + "}";
    };
    struct Change {
        std::size_t at;       // the element changed
        std::string element;  // what stands there instead
    };
    // after_last and without_chunks_too have defaults, so most rows give only a name and the
    // changes. Every row is read with chunks; the flag adds a second round through parse_manifest.
    struct Case {
        const char* name;
        std::vector<Change> changes;
        std::string after_last = "";      // just before the closing bracket
        bool without_chunks_too = false;  // read by parse_manifest as well
    };
    const std::size_t middle = files / 3;  // about where the second stretch starts
    // Both arguments go in unescaped, so a caller can pass JSON escapes in the path and malformed
    // numbers as the size.
    auto element = [&](std::string_view path, std::string_view size) {
        return "    {\"path\": \"" + std::string(path) + "\", \"sha256\": \"" + sha +
               "\", \"size\": " + std::string(size) + "}";
    };
    // The changes sit at the first element, around the start of a stretch and at the last, where
    // handing over between readers is most likely to go wrong. One path contains quotes, brackets
    // and the text of a member name, so a search for the end of an element that ignored strings
    // would cut it in the wrong place. Another element has a newline between its tokens, which
    // shifts the line numbers after it.
    const Case cases[] = {
        {"every element in the fast form", {}, "", true},
        {"what only the reader of every form takes",
         {{0, "    {\"path\": \"d\xC3\xA4ta/a.dat\", \"sha256\": \"" + sha + "\", \"size\": 1}"},
          {middle - 1, element("data\\/x.dat", "1")},
          {middle, entry_with(middle, chunks)},
          {middle + 1, entry_with(middle + 1, R"(, "mode": [1, {"path": 2}])")},
          {middle + 2, "\t{ \"path\"\r:\n\"p\" ,\"sha256\":\"" + sha + "\",\"size\":0 }"},
          {middle + 3, element("p", "18446744073709551615")},
          {files - 2, element(R"(a{\"path\": ]\"}], [.dat)", "1")},
          {files - 1, R"(    {"size": 5, "sha256": ")" + sha + R"(", "path": "last.dat"})"}},
         "",
         true},
        {"a size past 64 bits", {{middle, element("p", "18446744073709551616")}}},
        {"a size with a leading zero", {{files - 1, element("p", "01")}}},
        {"a path named twice in one element",
         {{middle, R"(    {"path": "p", "path": "q", "sha256": ")" + sha + R"(", "size": 1})"}}},
        {"a trailing comma", {}, ","},
        {"an element cut short", {{middle, R"(    {"path": "p", "sha256": ")" + sha + R"(")"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines(files);
        for (std::size_t i = 0; i < files; ++i) lines[i] = line(i);
        for (const Change& change : c.changes) lines[change.at] = change.element;
        std::string elements;
        // Elements are joined by a comma and a newline, with no comma after the last unless the
        // case asks for one through after_last.
        for (std::size_t i = 0; i < files; ++i)
            elements += lines[i] + (i + 1 < files ? ",\n" : c.after_last + "\n");
        const std::string head =
            R"({"version": "1", "build": "2", "launcher": {"path": "l", "sha256": "s", "size": 1},
"game": [)";
        const std::string fast = head + "\n" + elements + "]}\n";
        // The added element stays on the line of the bracket, so each later element keeps its line
        // and column. That is why even the positions in error texts can be compared directly.
        const std::string every_form = head + R"(["first", "s", 1],)" + "\n" + elements + "]}\n";
        for (const bool with_chunks : {true, false}) {
            if (!with_chunks && !c.without_chunks_too) continue;
            // Picks one of two functions through a pointer, which works only while both have the
            // same signature.
            const auto read = with_chunks ? parse_manifest_with_chunks : parse_manifest;
            auto got = read(fast);
            auto reference = read(every_form);
            const std::string what = std::string(c.name) + (with_chunks ? ", with chunks" : "");
            // The message is built only when one side succeeded and the other failed, so it asks
            // the failed side for its error. If got holds a value, the error is in reference.
            ASSERT_EQ(got.has_value(), reference.has_value())
                << what << ": " << (got ? reference.error() : got.error());
            if (!got) {
                // Equal text means equal position too, so an error found deep in a later stretch
                // must still count lines from the start of the document.
                EXPECT_EQ(got.error(), reference.error()) << what;
                continue;
            }
            ASSERT_FALSE(reference->game.empty()) << what;
            // Removes the element that only the reference document has; everything left must match
            // one to one.
            reference->game.erase(reference->game.begin());
            EXPECT_EQ(*got, *reference) << what;
            // Guards against both readers dropping the same element, which the comparison above
            // would not notice.
            EXPECT_EQ(got->game.size(), files) << what;
        }
    }
}

TEST(IsSha256Text, SixtyFourHexadecimalDigitsInEitherCase) {
    EXPECT_TRUE(is_sha256_text(sha_a));
    // The same digest in capitals; the next line mixes both cases within one text, so the case
    // need not be uniform.
    EXPECT_TRUE(is_sha256_text("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"));
    EXPECT_TRUE(is_sha256_text("9f86D081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00A08"));
    // The list comes from a shared helper, and each text carries a description that names it when
    // it is wrongly accepted.
    for (const auto& [what, text] : testing::not_digests()) EXPECT_FALSE(is_sha256_text(text)) << what;
}

}  // namespace
}  // namespace quenwold
