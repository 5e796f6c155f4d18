#include "quenwold/install/windows_names.hpp"

#include <gtest/gtest.h>

#include "quenwold/install/hash.hpp"

namespace quenwold {
namespace {

TEST(WindowsNameKey, FoldsWhatWindowsTakesForTheSameName) {
    struct Case {
        const char* path;
        const char* key;
    };
    constexpr Case cases[] = {
        {"Data/X.PAK", "data/x.pak"},
        {"data\\x.pak", "data/x.pak"},
        {"data./x.pak. .", "data/x.pak"},
        {"Ünïcode/É.pak", "Ünïcode/É.pak"},
        {"a b/c", "a b/c"},
        {"x..", "x"},
    };
    for (auto [path, key] : cases) EXPECT_EQ(windows_name_key(path), key) << path;
}

FileEntry file(std::string path, std::string_view content) {
    return FileEntry{std::move(path), sha256_hex(content), content.size()};
}

TEST(OneFileNamedTwice, SpellingsOfOneWindowsNameWithOtherContent) {
    struct Case {
        const char* name;
        std::vector<FileEntry> game;
        const char* first;  // nullptr: none named twice
        const char* second;
    };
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
        {"non-ASCII letters are not folded", {file("É.pak", "1"), file("é.pak", "2")}, nullptr, nullptr},
        {"the first pair of three",
         {file("x", "1"), file("a", "1"), file("A", "2"), file("X", "2")},
         "a",
         "A"},
    };
    for (const Case& c : cases) {
        Manifest m;
        m.launcher = file("launcher.exe", "the launcher");
        m.game = c.game;
        auto twice = one_file_named_twice(m);
        if (!c.first) {
            EXPECT_FALSE(twice) << c.name;
            continue;
        }
        ASSERT_TRUE(twice) << c.name;
        EXPECT_EQ(twice->first->path, c.first) << c.name;
        EXPECT_EQ(twice->second->path, c.second) << c.name;
    }
}

}  // namespace
}  // namespace quenwold
