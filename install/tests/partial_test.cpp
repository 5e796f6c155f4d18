/*
 * Tests how the installer names, starts, ties and commits the temporary files it writes beside a
 * release. partial_files works out a path and a record path per entry; start_partial opens the
 * path for writing, partial_is_for matches it to a digest, and commit_partial moves it to its
 * final name. What ties a partial to its content is either its own record or one list covering
 * many partials. The tests that write to disk do so inside a TempDir of their own.
 */
#include "quenwold/install/partial.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/windows_names.hpp"
#include "support/not_digests.hpp"
#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::TempDir;

// generic_string gives forward slashes on Windows too, so one set of expected literals serves
// there and elsewhere.
std::string relative_text(const platform::Path& p, const platform::Path& folder) {
    return p.lexically_relative(folder).generic_string();
}

// The path doubles as the hashed content, so different paths get different digests, and a test can
// write the path itself as the matching bytes.
FileEntry entry(std::string path) { return FileEntry{path, sha256_hex(path), 1}; }

TEST(NativeJoin, JoinsAsTheOperatorDoes) {
    // The folders differ in what must stand before the name: "release" needs a separator,
    // "release/" and "/" already end in one, and "" must gain none, or x.pak would become the
    // absolute /x.pak.
    for (const char* folder : {"", "release", "release/", "/abs/release", "/", "a/b/c"})
        for (const char* name : {"x.pak", "data/x.part", "d/e/f.part.sha256"})
            EXPECT_EQ(platform::Path(native_join(folder, name)), platform::Path(folder) / name)
                << folder << " + " << name;
}

TEST(PartialFiles, KeepTheUsualNameUnlessTheReleaseOrAnEarlierPartialTakesIt) {
    const platform::Path folder = "release";
    // The usual name swaps the last extension for .part, so maps/e.map gives maps/e.part. Where
    // that is taken, 16 digits of the entry's digest follow its full name instead. data/x.pak and
    // data/x.dat both lose data/x.part to data/X.PART, compared without case; a.part would collide
    // with itself; d.pak loses d.part to a folder of the release.
    const std::vector<FileEntry> game = {
        entry("data/x.pak"), entry("data/X.PART"),   entry("data/x.dat"), entry("a"),     entry("a.part"),
        entry("c.pak"),      entry("c.part.sha256"), entry("d.part/in"),  entry("d.pak"), entry("maps/e.map"),
    };
    struct Want {
        std::string partial;
        bool older;  // the usual name is free to be cleared
    };
    // c.pak alone has an older name: c.part is no release file and may be cleared, though
    // c.part.sha256 keeps the pair out of use. For data/x.pak the usual name is a release file,
    // which must not be cleared.
    const std::vector<Want> want = {
        {"data/x.pak." + game[0].sha256.substr(0, 16) + ".part", false},
        {"data/X.PART." + game[1].sha256.substr(0, 16) + ".part", false},
        {"data/x.dat." + game[2].sha256.substr(0, 16) + ".part", false},
        {"a." + game[3].sha256.substr(0, 16) + ".part", false},
        {"a.part." + game[4].sha256.substr(0, 16) + ".part", false},
        {"c.pak." + game[5].sha256.substr(0, 16) + ".part", true},  // its record's name is taken
        {"c.part.part", false},
        {"d.part/in.part", false},
        {"d.pak." + game[8].sha256.substr(0, 16) + ".part", false},
        {"maps/e.part", false},
    };
    const std::vector<PartialFile> partials = partial_files(folder, game);
    ASSERT_EQ(partials.size(), game.size());
    for (std::size_t i = 0; i < game.size(); ++i) {
        EXPECT_EQ(relative_text(partials[i].path, folder), want[i].partial) << game[i].path;
        EXPECT_EQ(relative_text(partials[i].record, folder), want[i].partial + ".sha256") << game[i].path;
        EXPECT_EQ(partials[i].older.has_value(), want[i].older) << game[i].path;
    }
    // No two entries share a name, and none is a name of the release.
    std::set<std::string> names;
    // Seeding the set with the release's own names lets the inserts below catch both kinds of
    // clash. Keys are compared because data/X.PART and data/x.part differ as plain text.
    for (const FileEntry& e : game) names.insert(windows_name_key(e.path));
    for (const PartialFile& p : partials) {
        EXPECT_TRUE(names.insert(windows_name_key(relative_text(p.path, folder))).second) << p.path;
        EXPECT_TRUE(names.insert(windows_name_key(relative_text(p.record, folder))).second) << p.record;
    }
}

// b.pak's usual partial name is a file of the release, so a digest would end
// the name of its partial; a text of another form gets it none, and takes no
// name from the others.
TEST(PartialFiles, AnEntryWhoseHashIsNoDigestGetsNone) {
    const platform::Path folder = "release";
    for (const auto& [what, text] : testing::not_digests()) {
        const std::vector<FileEntry> game = {{"b.pak", text, 1}, entry("b.part"), entry("c.pak")};
        const std::vector<PartialFile> partials = partial_files(folder, game);
        ASSERT_EQ(partials.size(), game.size()) << what;
        // Empty paths mark an entry without a partial. It still keeps its slot, so partials[i]
        // goes on matching game[i].
        EXPECT_TRUE(partials[0].path.empty()) << what << ": " << partials[0].path;
        EXPECT_TRUE(partials[0].record.empty()) << what << ": " << partials[0].record;
        EXPECT_FALSE(partials[0].older) << what;
        EXPECT_EQ(relative_text(partials[1].path, folder), "b.part." + game[1].sha256.substr(0, 16) + ".part")
            << what;
        EXPECT_EQ(relative_text(partials[2].path, folder), "c.part") << what;
    }
}

// On Windows a path made from a narrow string goes through the ANSI code
// page; every name here must come through as the UTF-8 it was.
TEST(PartialFiles, NamesOutsideAsciiKeepEveryCharacter) {
    TempDir dir;
    const std::vector<FileEntry> game = {entry("données.pak"), entry("日本/データ.bin"),
                                         entry("日本/データ.part")};
    struct Want {
        std::string folder, partial;
    };
    const Want want[] = {
        {"", "données.part"},
        {"日本", "データ.bin." + game[1].sha256.substr(0, 16) + ".part"},
        {"日本", "データ.part." + game[2].sha256.substr(0, 16) + ".part"},
    };
    const std::vector<PartialFile> partials = partial_files(dir.path(), game);
    ASSERT_EQ(partials.size(), game.size());
    for (std::size_t i = 0; i < game.size(); ++i) {
        const PartialFile& partial = partials[i];
        EXPECT_EQ(platform::display(partial.path.filename()), want[i].partial) << game[i].path;
        EXPECT_EQ(platform::display(partial.record.filename()), want[i].partial + ".sha256") << game[i].path;
        // Appending an empty path would add a trailing separator and no longer equal
        // parent_path(), hence the separate case for the top folder.
        EXPECT_EQ(partial.path.parent_path(),
                  want[i].folder.empty() ? dir.path() : dir.path() / platform::path_from_utf8(want[i].folder))
            << game[i].path;

        // Written, tied and committed under those names, as an update does.
        auto file = start_partial(partial, game[i].sha256, true);
        ASSERT_TRUE(file) << file.error();
        // These are the bytes entry() hashed, so the digest handed to start_partial is the true
        // one of the content.
        ASSERT_TRUE(file->write_all(std::string_view(game[i].path)));
        ASSERT_TRUE(file->close());
        EXPECT_TRUE(partial_is_for(partial, game[i].sha256)) << game[i].path;
        ASSERT_TRUE(commit_partial(partial, dir.path() / platform::path_from_utf8(game[i].path)));
    }
    auto top = platform::list_dir(dir.path());
    ASSERT_TRUE(top) << top.error();
    // The whole set is compared, so a partial or record left behind by commit_partial would show
    // up as an extra name.
    EXPECT_EQ(std::set<std::string>(top->begin(), top->end()),
              (std::set<std::string>{"données.pak", "日本"}));
    auto inner = platform::list_dir(dir.path() / platform::path_from_utf8("日本"));
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ(std::set<std::string>(inner->begin(), inner->end()),
              (std::set<std::string>{"データ.bin", "データ.part"}));
}

TEST(Partial, IsUsedOnlyForTheContentItsRecordNames) {
    TempDir dir;
    const PartialFile partial = partial_files(dir.path(), std::vector{entry("data/a.pak")})[0];
    // Nothing here creates data/, so start_partial has to make the folder. It also takes "abc" as
    // it stands, without asking for a full digest.
    auto file = start_partial(partial, "abc", true);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write_all(std::string_view("part")));
    ASSERT_TRUE(file->close());
    EXPECT_TRUE(partial_is_for(partial, "abc"));
    EXPECT_FALSE(partial_is_for(partial, "abd"));
    ASSERT_TRUE(platform::remove_file(partial.record));
    EXPECT_FALSE(partial_is_for(partial, "abc")) << "a partial without its record";
}

TEST(Partial, IsNeverWrittenThroughALink) {
    TempDir dir;
    const PartialFile partial = partial_files(dir / "release", std::vector{entry("a.pak")})[0];
    ASSERT_TRUE(platform::create_dirs(dir / "release"));
    ASSERT_TRUE(platform::write_file(dir / "outside", "keep"));
    std::error_code ec;
    std::filesystem::create_symlink(dir / "outside", partial.path, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here";
    // The record's link points to the folder that holds everything here. Clearing it by following
    // the link would delete the test's own files, just as opening the partial's link in place
    // would overwrite "outside"; start_partial has to remove the links themselves.
    std::filesystem::create_directory_symlink(dir.path(), partial.record, ec);

    auto file = start_partial(partial, "abc", true);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write_all(std::string_view("new")));
    ASSERT_TRUE(file->close());

    EXPECT_EQ(testing::read_all(dir / "outside"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(partial.path));
    EXPECT_FALSE(std::filesystem::is_symlink(partial.record));
    EXPECT_EQ(testing::read_all(partial.path), "new");
    EXPECT_TRUE(std::filesystem::exists(dir.path())) << "the folder a link pointed to";
}

// The one record of many small partials, as a kill or a power cut may leave it.
TEST(PartialList, TiesEachListedPartialToItsContentOnly) {
    TempDir dir;
    const std::vector<FileEntry> game = {entry("data/a.pak"), entry("b.pak"), entry("c.pak")};
    const std::vector<PartialFile> partials = partial_files(dir.path(), game);
    const std::vector<PartialName> names = partial_names(dir.path(), game);
    const platform::Path list = partial_list_path(dir.path(), game);
    EXPECT_EQ(relative_text(list, dir.path()), "partials.sha256");
    // The listed items point into names, which must therefore stay alive and unresized until the
    // list is written.
    const std::vector<ListedPartial> listed = {{&names[0], game[0].sha256}, {&names[1], game[1].sha256}};
    ASSERT_TRUE(write_partial_list(list, dir.path(), listed));
    EXPECT_EQ(testing::read_all(list), game[0].sha256 + "  data/a.part\n" + game[1].sha256 + "  b.part\n");
    // The files hold "part", which hashes to none of the digests, and they get no records of their
    // own. The answers below thus come from the list and the file's presence, not from hashing the
    // content.
    for (const PartialFile& p : partials) {
        ASSERT_TRUE(platform::create_dirs(p.path.parent_path()));
        ASSERT_TRUE(platform::write_file(p.path, "part"));
    }

    const PartialList read = read_partial_list(list, dir.path());
    EXPECT_TRUE(partial_is_for(partials[0], game[0].sha256, read));
    EXPECT_TRUE(partial_is_for(partials[1], game[1].sha256, read));
    EXPECT_FALSE(partial_is_for(partials[1], game[0].sha256, read)) << "another content";
    EXPECT_FALSE(partial_is_for(partials[2], game[2].sha256, read)) << "not listed, no record";
    // The list was read before this removal and still names data/a.part, so presence has to be
    // checked at the time of the call.
    ASSERT_TRUE(platform::remove_file(partials[0].path));
    EXPECT_FALSE(partial_is_for(partials[0], game[0].sha256, read)) << "listed, but gone";

    // A kill while the list is written: its last line short.
    std::string text = testing::read_all(list);
    // Dropping three characters turns "b.part\n" into "b.pa". The digest is still whole, but the
    // line no longer names b.part, so that partial counts as unlisted.
    ASSERT_TRUE(platform::write_file(list, text.substr(0, text.size() - 3)));
    EXPECT_FALSE(partial_is_for(partials[1], game[1].sha256, read_partial_list(list, dir.path())));
    remove_partial_list(list);
    EXPECT_FALSE(platform::exists(list));
    EXPECT_TRUE(read_partial_list(list, dir.path()).sha256_by_name.empty()) << "no list";
}

TEST(PartialList, TakesNoNameOfTheRelease) {
    struct Case {
        std::vector<std::string> release;
        std::string list;
    };
    // The list sits at the top of the folder, so only top-level names clash with it. In the third
    // case a folder takes the first name and a file the second, which leads to partials-3;
    // data/partials.sha256 lies deeper and takes nothing.
    const Case cases[] = {
        {{"a.pak"}, "partials.sha256"},
        {{"PARTIALS.SHA256"}, "partials-2.sha256"},  // as Windows compares names
        {{"partials.sha256/x.pak", "partials-2.sha256"}, "partials-3.sha256"},
        {{"data/partials.sha256"}, "partials.sha256"},
    };
    for (const Case& c : cases) {
        std::vector<FileEntry> game;
        for (const std::string& path : c.release) game.push_back(entry(path));
        EXPECT_EQ(relative_text(partial_list_path("r", game), "r"), c.list) << c.release[0];
    }
}

}  // namespace
}  // namespace quenwold
