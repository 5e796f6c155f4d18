/*
 * Pins down how a State, a current and a previous name that may each be absent, becomes
 * launcher.json text and back, and what the file-level calls do when that file is missing,
 * malformed or unreadable. The text tests work on strings alone, while the load, read and save
 * tests each use a temporary folder of their own. load_state and read_state agree on a missing or
 * malformed file; when something is there but can't be read, the first gives an empty State and
 * the second an error.
 */
#include "quenwold/install/state.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::TempDir;

TEST(StateText, TheFourLineLayout) {
    struct Case {
        State state;
        std::string_view text;
    };
    const Case cases[] = {
        {{"B", "A"}, "{\n  \"current\": \"B\",\n  \"previous\": \"A\"\n}"},
        {{"B", std::nullopt}, "{\n  \"current\": \"B\",\n  \"previous\": null\n}"},
        {{}, "{\n  \"current\": null,\n  \"previous\": null\n}"},
        {{"a\"b\\c\n\x01", std::nullopt},
         "{\n  \"current\": \"a\\\"b\\\\c\\n\\u0001\",\n  \"previous\": null\n}"},
    };
    // One table drives both directions, so whatever the writer emits must also parse back to an
    // equal State. The match is exact: an absent name is written as null, not left out, and no
    // newline follows the closing brace.
    for (const auto& c : cases) {
        EXPECT_EQ(state_text(c.state), c.text);
        EXPECT_EQ(parse_state(c.text), c.state) << c.text;
    }
}

TEST(ParseState, ReadingRules) {
    struct Case {
        std::string_view text;
        // nullopt means the text is refused, which differs from State{}, a valid text that names
        // nothing. So "{}" passes as empty, but "[]" is refused because the array form needs
        // exactly two elements, current then previous.
        std::optional<State> state;
    };
    const Case cases[] = {
        {"{}", State{}},
        {" \r\n\t{\"previous\": \"A\", \"current\": \"B\"}\n ", State{"B", "A"}},
        {R"({"previous": "A"})", State{std::nullopt, "A"}},
        {R"({"current": null, "previous": null})", State{}},
        {R"({"other": {"x": [1, {"y": null}]}, "current": "B", "more": 1})", State{"B", std::nullopt}},
        {R"(["B", "A"])", State{"B", "A"}},
        {R"([null, "A"])", State{std::nullopt, "A"}},
        {R"({"current": "\u00e9"})", State{"\xC3\xA9", std::nullopt}},
        {"", std::nullopt},
        {R"({"current": 5})", std::nullopt},
        {R"({"current": ["B"]})", std::nullopt},
        {R"({"current": "B", "current": "C"})", std::nullopt},
        {R"({"current": "B"}{})", std::nullopt},
        {R"({"current": "B"} x)", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {R"({"current": "B")", std::nullopt},
        {R"(["B"])", std::nullopt},
        {R"(["B", "A", "C"])", std::nullopt},
        {"[]", std::nullopt},
        {R"("B")", std::nullopt},
        {"null", std::nullopt},
        {R"({"current": nul})", std::nullopt},
        {"{\"current\": \"\xFF\"}", std::nullopt},
        {R"({"current": "B",})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_state(c.text), c.state) << c.text;
}

TEST(LoadState, MissingOrInvalidIsEmpty) {
    TempDir dir;
    EXPECT_EQ(load_state(dir.path()), State{});
    ASSERT_TRUE(platform::write_file(dir / "launcher.json", R"({"current": 5})"));
    EXPECT_EQ(load_state(dir.path()), State{});
    // The file has to go first, since a directory can't be created over it.
    std::filesystem::remove(dir / "launcher.json");
    std::filesystem::create_directory(dir / "launcher.json");
    EXPECT_EQ(load_state(dir.path()), State{});
    EXPECT_EQ(load_state(dir / "no" / "such" / "root"), State{});
}

TEST(ReadState, MissingOrInvalidIsEmptyButUnreadableIsAnError) {
    TempDir dir;
    const std::filesystem::path file = dir / "launcher.json";
    // Turns a failure into a State that none of the expectations below equal, so an unexpected
    // error shows up as a mismatch.
    auto read = [](const std::filesystem::path& root) {
        auto state = read_state(root);
        return state ? *state : State{"an error", std::nullopt};
    };
    EXPECT_EQ(read(dir.path()), State{});
    EXPECT_EQ(read(dir / "no" / "such" / "root"), State{});
    ASSERT_TRUE(platform::write_file(file, R"({"current": 5})"));
    EXPECT_EQ(read(dir.path()), State{});
    ASSERT_TRUE(platform::write_file(file, R"({"current": "B", "previous": "A"})"));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(read(dir.path()), (State{"B", "A"}));

    // There, but no file that can be read.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    auto unreadable = read_state(dir.path());
    ASSERT_FALSE(unreadable);
    // rfind from position 0 can match only at the start, so a result of 0 means the message begins
    // with the file's path.
    EXPECT_EQ(unreadable.error().rfind(platform::display(file) + ": ", 0), 0u) << unreadable.error();
    EXPECT_NE(unreadable.error().find("(os error "), std::string::npos) << unreadable.error();
}

TEST(SaveState, WritesAndReadsBack) {
    TempDir dir;
    // Neither level exists yet, so save_state has to create both.
    platform::Path root = dir / "new" / "root";
    const State state{"1042 \"x\" \\ y", "1041"};
    ASSERT_TRUE(save_state(root, state));
    EXPECT_EQ(testing::read_all(root / "launcher.json"), state_text(state));
    EXPECT_EQ(load_state(root), state);
    // A second save replaces the whole state: the earlier "1041" must not linger as previous.
    ASSERT_TRUE(save_state(root, State{"1043", std::nullopt}));
    EXPECT_EQ(load_state(root), (State{"1043", std::nullopt}));
}

TEST(SaveState, AFailedWriteKeepsTheOldFile) {
    TempDir dir;
    ASSERT_TRUE(save_state(dir.path(), State{"1", std::nullopt}));
    // The partial file's place is taken by a folder that cannot be removed,
    // so the write fails.
    testing::StuckFolder in_the_way(dir / "launcher.part");
    if (!in_the_way.ready()) GTEST_SKIP() << "cannot make a file immutable here";
    auto r = save_state(dir.path(), State{"2", "1"});
    ASSERT_FALSE(r);
    // The error names launcher.json, though the obstacle sits at launcher.part.
    EXPECT_EQ(r.error().rfind(platform::display(dir / "launcher.json") + ": ", 0), 0u) << r.error();
    EXPECT_EQ(load_state(dir.path()), (State{"1", std::nullopt}));
}

}  // namespace
}  // namespace quenwold
