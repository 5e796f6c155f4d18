/*
 * Checks how game_executable turns the saved state and an executable name into a path. One
 * temporary install root passes through successive states, each save_state replacing the one
 * before, so every expectation depends on the save just above it.
 */
#include "quenwold/install/game.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "quenwold/install/state.hpp"
#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(GameExecutable, IsQuenwoldExeOfTheCurrentBuild) {
    TempDir root;
    const fs::path exe = root / "game" / "B" / "quenwold.exe";
    fs::create_directories(exe.parent_path());
    ASSERT_TRUE(platform::write_file(exe, "game"));
    fs::create_directories(root / "game" / "A");
    ASSERT_TRUE(platform::write_file(root / "game" / "A" / "quenwold.exe", "older game"));

    EXPECT_EQ(game_executable(root.path(), "quenwold.exe"), std::nullopt) << "no launcher.json";

    // Build A does hold an executable, so nullopt here shows that the previous build is no
    // fallback.
    ASSERT_TRUE(save_state(root.path(), {std::nullopt, "A"}));
    EXPECT_EQ(game_executable(root.path(), "quenwold.exe"), std::nullopt) << "only a previous build";

    // Starting it says why it is not there.
    ASSERT_TRUE(save_state(root.path(), {"C", "B"}));
    EXPECT_EQ(game_executable(root.path(), "quenwold.exe"), root / "game" / "C" / "quenwold.exe")
        << "current build has no executable";

    ASSERT_TRUE(save_state(root.path(), {"B", "A"}));
    EXPECT_EQ(game_executable(root.path(), "quenwold.exe"), exe);
    // No such file was written: the name is joined to current build B's folder as given, space
    // included.
    EXPECT_EQ(game_executable(root.path(), "Star Fall.exe"), root / "game" / "B" / "Star Fall.exe");
}

}  // namespace
}  // namespace quenwold
