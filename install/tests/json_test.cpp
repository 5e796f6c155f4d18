/*
 * Pins the exact texts the JSON reader gives for broken input, and the values it gives for good
 * input. The tables run mostly through parse_manifest, with error_of turning each outcome into one
 * string that is compared whole, line and column included. A fault placed under "version",
 * "launcher" or "game" meets the code that wants a particular type, while one under the unknown
 * name "x" meets the code that skips a value. Strings are also read directly with json::Reader,
 * where read_string comes first and finish then checks that nothing is left. The last two tests
 * cover the helpers that print numbers and strings inside messages.
 */
#include "quenwold/install/json.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

#include "quenwold/install/manifest.hpp"

namespace quenwold {
namespace {

// Folds success into the string "<accepted>", so a document that parses by mistake fails the
// comparison with readable output. No expected text in the tables equals that marker.
std::string error_of(std::string_view document) {
    auto r = parse_manifest(document);
    return r ? "<accepted>" : r.error();
}

// Every reading error, with the position convention: the column counts the
// bytes of the line up to and including the one the reader stopped at.
TEST(JsonReader, ErrorTextsAndPositions) {
    struct Case {
        std::string_view document, error;
    };
    constexpr Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"version": "1",)", "EOF while parsing a value at line 1 column 16"},
        {R"({"version": "1")", "EOF while parsing an object at line 1 column 15"},
        {R"({"version")", "EOF while parsing an object at line 1 column 10"},
        {R"(["1")", "EOF while parsing a list at line 1 column 4"},
        {R"({"x": [1, [2)", "EOF while parsing a list at line 1 column 12"},
        {R"({"version": "1)", "EOF while parsing a string at line 1 column 14"},
        {R"({"version": "\)", "EOF while parsing a string at line 1 column 14"},
        {R"({"version": "\u12)", "EOF while parsing a string at line 1 column 17"},
        {R"({"version" "1"})", "expected `:` at line 1 column 12"},
        {R"({"x": [1 2]})", "expected `,` or `]` at line 1 column 10"},
        {R"({"game": [["a", "b", 1] ["c"]]})", "expected `,` or `]` at line 1 column 25"},
        {R"({"version": "1" "build": "2"})", "expected `,` or `}` at line 1 column 17"},
        {R"({"x": {"a": 1 "b": 2}})", "expected `,` or `}` at line 1 column 15"},
        {R"({"version": nul})", "expected ident at line 1 column 16"},
        {R"({"x": [tru]})", "expected ident at line 1 column 11"},
        {R"({"x": fals)", "EOF while parsing a value at line 1 column 10"},
        {R"({"version": })", "expected value at line 1 column 13"},
        {R"({"x": [1, @]})", "expected value at line 1 column 11"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({5: 1})", "key must be a string at line 1 column 2"},
        {R"({"x": {"a": 1, 2: 3}})", "key must be a string at line 1 column 16"},
        {R"({"version": "1",})", "trailing comma at line 1 column 17"},
        {R"({"game": [["a", "b", 1],]})", "trailing comma at line 1 column 25"},
        {R"({"x": [1, 2,]})", "trailing comma at line 1 column 13"},
        {R"({"x": {"a": 1,}})", "trailing comma at line 1 column 15"},
        {R"({"version": "\q"})", "invalid escape at line 1 column 15"},
        {R"({"version": "\u00g0"})", "invalid escape at line 1 column 18"},
        {"{\"version\": \"a\xFF\"}", "invalid unicode code point at line 1 column 16"},
        {"{\"x\": [\"\xC0\x80\"]}", "invalid unicode code point at line 1 column 11"},
        {"{\"\xED\xA0\x80\": 1}", "invalid unicode code point at line 1 column 6"},
        {R"({"version": "\udc00"})", "lone leading surrogate in hex escape at line 1 column 19"},
        {R"({"version": "\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 25"},
        {R"({"version": "\ud800"})", "unexpected end of hex escape at line 1 column 20"},
        {R"({"version": "\ud800\n"})", "unexpected end of hex escape at line 1 column 21"},
        {"{\"version\": \"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
        {"{\"x\": \"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"x": 01})", "invalid number at line 1 column 8"},
        {R"({"x": -})", "invalid number at line 1 column 8"},
        {R"({"x": 1.})", "invalid number at line 1 column 9"},
        {R"({"x": 1.e5})", "invalid number at line 1 column 9"},
        {R"({"x": 1e+})", "invalid number at line 1 column 10"},
        {R"({"x": -a})", "invalid number at line 1 column 8"},
        {R"({"version": 01})", "invalid number at line 1 column 14"},
        {R"({"version": 1.})", "invalid number at line 1 column 15"},
        {R"({"version": -)", "EOF while parsing a value at line 1 column 13"},
        {R"({"version": 1e)", "EOF while parsing a value at line 1 column 14"},
        {R"({"version": 1e400})", "number out of range at line 1 column 17"},
        {R"({"version": -1.5e99999999999})", "number out of range at line 1 column 27"},
        {R"({"version": 1})", "invalid type: integer `1`, expected a string at line 1 column 13"},
        {R"(["1", "2", "", ["l", "s", 1], []] x)", "trailing characters at line 1 column 35"},
        {"[\"1\", \"2\", \"\", [\"l\", \"s\", 1], []]\n{}", "trailing characters at line 2 column 1"},
        {"{\n  \"version\": \"1\",\n  \"build\": 2\n}",
         "invalid type: integer `2`, expected a string at line 3 column 12"},
    };
    // The document is streamed because the rows share this one line, and a failure would otherwise
    // not say which row it came from.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.document), c.error) << c.document;
}

// What a value of the wrong type is called, and what was expected instead.
TEST(JsonReader, FoundAndExpectedWording) {
    struct Case {
        std::string_view document, error;
    };
    // The column depends on the kind of value found. Scalars are reported at their last byte, so
    // null in {"version": null} gives 16, while arrays and objects are reported at their opening
    // bracket, here 13, before anything inside them is read. Whole numbers stay integers from
    // -9223372036854775808 to 18446744073709551615; one step below the lower end becomes a double
    // and prints rounded. -0 is a floating point value because an integer cannot hold the sign,
    // and 1e-400 underflows quietly to 0.0 although 1e400 is an error.
    constexpr Case cases[] = {
        {R"({"version": null})", "invalid type: null, expected a string at line 1 column 16"},
        {R"({"version": true})", "invalid type: boolean `true`, expected a string at line 1 column 16"},
        {R"({"version": false})", "invalid type: boolean `false`, expected a string at line 1 column 17"},
        {R"({"version": -1})", "invalid type: integer `-1`, expected a string at line 1 column 14"},
        {R"({"version": 18446744073709551615})",
         "invalid type: integer `18446744073709551615`, expected a string at line 1 column 32"},
        {R"({"version": -9223372036854775808})",
         "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 32"},
        {R"({"version": -9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e18`, expected a string at line 1 column 32"},
        {R"({"version": 1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 15"},
        {R"({"version": 1E2})",
         "invalid type: floating point `100.0`, expected a string at line 1 column 15"},
        {R"({"version": 25e-1})",
         "invalid type: floating point `2.5`, expected a string at line 1 column 17"},
        {R"({"version": 1e-400})",
         "invalid type: floating point `0.0`, expected a string at line 1 column 18"},
        {R"({"version": -0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 14"},
        {R"({"version": ["1"]})", "invalid type: sequence, expected a string at line 1 column 13"},
        {R"({"version": {}})", "invalid type: map, expected a string at line 1 column 13"},
        {R"({"version": "1", "build": "2", "launcher": "l.exe", "game": []})",
         "invalid type: string \"l.exe\", expected struct FileEntry at line 1 column 50"},
        {R"({"version": "1", "build": "2", "launcher": ["l", "s", 1], "game": {}})",
         "invalid type: map, expected a sequence at line 1 column 67"},
        {R"({"version": "1", "build": "2", "launcher": ["l", "s", 1], "game": [null]})",
         "invalid type: null, expected struct FileEntry at line 1 column 71"},
        {R"("a\"b\\c\n\u0001")",
         "invalid type: string \"a\\\"b\\\\c\\n\\u0001\", expected struct Manifest at line 1 column 17"},
        {"5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.document), c.error) << c.document;
}

// Reads with json::Reader alone, so the decoded bytes are compared without any manifest rules in
// between.
TEST(JsonReader, DecodesStrings) {
    struct Case {
        std::string_view literal, text;
    };
    constexpr Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00 \uDBFF\uDFFF")", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {R"("a\u0000b")", std::string_view("a\0b", 3)},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F\"",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F"},
        {"  \"\"  ", ""},
    };
    for (const auto& c : cases) {
        json::Reader r(c.literal);
        auto s = r.read_string();
        // A failed read has no string to dereference, so the test has to stop here rather than go
        // on to the next line.
        ASSERT_TRUE(s) << c.literal << ": " << s.error().text();
        EXPECT_EQ(*s, c.text) << c.literal;
        // finish must accept white space after the value, as in the last row, where two blanks
        // follow the closing quote.
        EXPECT_TRUE(r.finish());
    }
}

TEST(JsonReader, RefusesMalformedUtf8) {
    // Each entry breaks one UTF-8 rule: a continuation byte with no lead, a form longer than
    // needed such as C0 80, an encoded surrogate such as ED A0 80, a value above U+10FFFF such as
    // F4 90 80 80, a lead byte that does not exist, or a sequence with too few continuation bytes.
    // None holds a zero byte, so plain C strings are enough.
    const char* bad[] = {
        "\x80",
        "\xBF",
        "\xC0\x80",
        "\xC1\xBF",
        "\xC3",
        "\xC3\x28",
        "\xE0\x80\x80",
        "\xE0\x9F\xBF",
        "\xED\xA0\x80",
        "\xE2\x82",
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xFE",
        "\xFF",
        "\xF0\x9F\x98",
    };
    for (const char* bytes : bad) {
        // The b after the bytes makes a short sequence run into an ordinary character instead of
        // the closing quote, so a decoder that swallowed it as a continuation byte would be
        // caught.
        std::string literal = "\"a" + std::string(bytes) + "b\"";
        json::Reader r(literal);
        auto s = r.read_string();
        ASSERT_FALSE(s) << literal;
        // Only the message is compared here; the position is checked through the skipped member
        // below. There the prefix {"x": takes 6 bytes, so literal.size() + 6 is the column of the
        // closing quote: the bad bytes are reported once the end of the string is reached, not
        // where they stand.
        EXPECT_EQ(s.error().message, "invalid unicode code point");
        // The same inside a skipped member.
        EXPECT_EQ(error_of("{\"x\": " + literal + "}"),
                  "invalid unicode code point at line 1 column " + std::to_string(literal.size() + 6));
    }
}

TEST(JsonReader, SkipsAnyDepthWithoutRecursion) {
    // Deep enough that one call frame per level would exhaust a usual stack, so a reader that
    // recursed would crash here instead of failing an expectation.
    constexpr std::size_t depth = 1'000'000;
    std::string good = R"(["1", "2", "", ["l", "s", 1], []])";
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    // Each step opens an object whose only member is the next object. The innermost value is 1,
    // and the closing braces added afterwards match the count.
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');
    for (const auto& deep : {arrays, objects}) {
        // The deep value comes first on purpose: the required members after it are found only if
        // the skip ends exactly behind the last closing bracket.
        auto r = parse_manifest(R"({"deep": )" + deep +
                                R"(, "version": "1", "build": "2", "launcher": ["l", "s", 1], "game": []})");
        // The text is cut to 200 bytes to keep the output of a failure short.
        ASSERT_TRUE(r) << r.error().substr(0, 200);
        EXPECT_EQ(r->build, "2");
    }
    std::string open = R"({"deep": )" + std::string(depth, '[');
    // The reader takes in all the open brackets before it meets the end, so the column equals the
    // length of the document.
    EXPECT_EQ(error_of(open), "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
    // Here the outermost bracket opens the array form of a manifest. The second one stands where
    // the version string belongs, so it is refused at column 2 and the depth never matters.
    EXPECT_EQ(error_of(std::string(depth, '[')),
              "invalid type: sequence, expected a string at line 1 column 2");
}

TEST(JsonReader, SkipsEveryKindOfValue) {
    // Skipped numbers are checked for form but not for range: 1e99999 passes here, while 1e400 as
    // the version is out of range. The wanted members come last, so every kind of value has to be
    // skipped to reach them.
    auto r = parse_manifest(
        R"({"a": null, "b": true, "c": false, "d": -0.5e-3, "e": 123456789012345678901234567890,
        "f": 1e99999, "g": "\ud83d\ude00", "h": [], "i": {}, "j": [{"k": [1, {"l": null}]}, "m"],
        "version": "1", "build": "2", "launcher": ["l", "s", 1], "game": []})");
    ASSERT_TRUE(r) << r.error();
}

TEST(FloatText, ShortestFormThatReadsBack) {
    struct Case {
        double value;
        std::string_view text;
    };
    // The rows sit on both sides of each switch of notation: 1e15 is written out and 1e16 is not,
    // 0.00001 is written out and 0.000001 is not. A whole number written out gets ".0" so that it
    // cannot be taken for an integer in a message; the exponent form gets none. 2 to the power 64
    // shows the shortening, as 17 digits are enough to read the same double back.
    const Case cases[] = {
        {1.0, "1.0"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e300, "1.5e300"},
        {DBL_MAX, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::float_text(c.value), c.text) << c.text;
}

TEST(Quoted, StandardEscapes) {
    EXPECT_EQ(json::quoted("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9"),
              "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
}

}  // namespace
}  // namespace quenwold
