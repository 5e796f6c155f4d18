/*
 * Exercises write_file_atomic, and its unflushed variant for replacement, inside a fresh TempDir
 * per case: what the target holds afterwards, what is left beside it, and how an error names it.
 */
#include "quenwold/install/atomic.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using platform::Path;
using testing::read_all;
using testing::TempDir;

TEST(WriteFileAtomic, CreatesMissingFoldersAndLeavesNoPartialFile) {
    TempDir root;
    Path target = root / "game" / "1042" / "paks" / "data.pak";
    ASSERT_TRUE(write_file_atomic(target, "content"));
    EXPECT_EQ(read_all(target), "content");
    // The partial file's name swaps the extension, data.pak to data.part; if that scheme changes,
    // this check would pass without looking at the right name.
    EXPECT_FALSE(platform::exists(root / "game" / "1042" / "paks" / "data.part"));
}

TEST(WriteFileAtomic, ReplacesAnExistingFileFlushedOrNot) {
    // Both functions must keep one signature, or this list has no single type.
    for (auto* write : {&write_file_atomic, &write_file_atomic_unflushed}) {
        TempDir root;
        ASSERT_TRUE(write(root / "launcher.json", "old"));
        ASSERT_TRUE(write(root / "launcher.json", "new"));
        EXPECT_EQ(read_all(root / "launcher.json"), "new");
        EXPECT_FALSE(platform::exists(root / "launcher.part"));
    }
}

TEST(WriteFileAtomic, AFailedWriteNamesTheTargetAndKeepsTheOldContent) {
    TempDir root;
    Path target = root / "launcher.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    // A folder that cannot be removed where the partial file must go makes the write fail.
    testing::StuckFolder in_the_way(root / "launcher.part");
    if (!in_the_way.ready()) GTEST_SKIP() << "cannot make a file immutable here";
    auto r = write_file_atomic(target, "new");
    ASSERT_FALSE(r);
    // The three checks fix both ends of the message, the target's path and the error number, but
    // leave the system's own wording between them free.
    EXPECT_TRUE(r.error().starts_with(platform::display(target) + ": ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(")")) << r.error();
    EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
    EXPECT_EQ(read_all(target), "old");
}

TEST(WriteFileAtomic, AFolderThatCannotBeCreatedIsReportedForTheTarget) {
    TempDir root;
    // A plain file stands where the folder game is needed, so game/1042 cannot be made.
    ASSERT_TRUE(platform::write_file(root / "game", "a plain file"));
    Path target = root / "game" / "1042" / "a.pak";
    auto r = write_file_atomic(target, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(platform::display(target) + ": ")) << r.error();
}

}  // namespace
}  // namespace quenwold
