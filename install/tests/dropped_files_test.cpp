/*
 * Checks which files are cleaned away when one release replaces another. A folder is filled with
 * files of both releases, partials, records and a player's files, then the removal runs once and
 * the whole remaining tree is compared, so a file wrongly kept shows up as well as one wrongly
 * deleted.
 */
#include "quenwold/install/dropped_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::TempDir;

// Digest and size are fillers that do not match the files written below, so the expected outcome
// rests on paths.
Manifest release_of(std::initializer_list<const char*> paths) {
    Manifest m;
    m.build = "100";
    for (const char* p : paths) m.game.push_back({p, std::string(64, 'a'), 1});
    return m;
}

// Paths are relative with forward slashes, so the sets compare equal on Windows too.
std::set<std::string> files_below(const std::filesystem::path& folder) {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) found.insert(e.path().lexically_relative(folder).generic_string());
    return found;
}

TEST(DroppedFiles, OnlyWhatAManifestOrARecordMakesOurs) {
    TempDir folder;
    // A well-formed record: 64 hex digits and a newline.
    const std::string record = std::string(64, 'c') + "\n";
    for (auto [path, content] : std::initializer_list<std::pair<const char*, std::string>>{
             {"keep.pak", "k"},
             {"drop.pak", "d"},
             {"drop.part", "half of drop.pak"},  // its partial
             {"data/gone.part", "half"},         // a tied partial of neither
             {"data/gone.part.sha256", record},
             {"data/mine.part", "a file of the game's"},  // no record: not ours
             {"data/odd.part", "x"},                      // a record that is not one
             {"data/odd.part.sha256", "not a digest\n"},
             {"named.part.sha256", record},  // a file of the release, named as a record
             {"data/level.pak", "l"},
             {"saves/slot1.sav", "the player's"},
             {"saves/old.part", "x"},  // a folder no release names is not looked into
             {"saves/old.part.sha256", record},
         }) {
        std::filesystem::create_directories((folder / path).parent_path());
        ASSERT_TRUE(platform::write_file(folder / path, content));
    }
    // The old release comes first, the new one second. drop.pak is only in the old one, so it goes
    // together with drop.part, which needs no record.
    remove_dropped_files(folder.path(), release_of({"keep.pak", "drop.pak"}),
                         release_of({"keep.pak", "named.part.sha256", "data/level.pak"}));
    // Four of the thirteen files are gone: drop.pak, drop.part, and data/gone.part with its
    // record. The data folder is searched because the new release names data/level.pak.
    EXPECT_EQ(files_below(folder.path()),
              (std::set<std::string>{"keep.pak", "data/level.pak", "data/mine.part", "data/odd.part",
                                     "data/odd.part.sha256", "named.part.sha256", "saves/slot1.sav",
                                     "saves/old.part", "saves/old.part.sha256"}));
}

}  // namespace
}  // namespace quenwold
