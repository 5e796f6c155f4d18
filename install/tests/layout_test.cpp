/*
 * Checks how the install code derives paths: the name of a partial download, the log folder and
 * the install root. The log tests change environment variables through ScopedEnv, since log_dir
 * looks at the environment when it is called, and the install root is shown not to depend on it.
 */
#include "quenwold/install/layout.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::ScopedEnv;

TEST(PartialPath, ReplacesTheLastExtension) {
    struct Case {
        const char* target;
        const char* partial;
    };
    // Only the last extension goes, so a.tar.gz becomes a.tar.part, and the folder in front stays.
    // A name without an extension gets one added; the leading dot of .cfg does not start an
    // extension, so that becomes .cfg.part.
    constexpr Case cases[] = {
        {"data.pak", "data.part"},           {"README", "README.part"},
        {"a.tar.gz", "a.tar.part"},          {".cfg", ".cfg.part"},
        {"paks/data.pak", "paks/data.part"}, {"launcher.json", "launcher.part"},
        {"bin/README", "bin/README.part"},
    };
    for (auto [target, partial] : cases) EXPECT_EQ(partial_path(target), Path(partial)) << target;
}

TEST(LogDir, FollowsQuenwoldHomeElseTheGamesFolderInTheLocalDataFolder) {
    auto local = platform::local_app_data();
    ASSERT_TRUE(local);
    struct Case {
        std::optional<std::string> home;
        const char* game;
        Path expected;
    };
    const Case cases[] = {
        {std::nullopt, "Quenwold", *local / "Quenwold" / "logs"},
        {"", "Quenwold", *local / "Quenwold" / "logs"},  // empty counts as unset
        {std::nullopt, "Sterne über Åland", *local / platform::path_from_utf8("Sterne über Åland") / "logs"},
        {"q", "Quenwold", Path("q") / "logs"},               // relative stays relative
        {"/srv/q ", "Star Fall", Path("/srv/q ") / "logs"},  // used exactly as found, not trimmed
    };
    for (const auto& c : cases) {
        // An empty optional removes the variable instead of setting it to nothing, which keeps the
        // unset and the empty case apart.
        ScopedEnv home("QUENWOLD_HOME", c.home);
        EXPECT_EQ(log_dir(c.game), c.expected) << c.home.value_or("<unset>") << ", " << c.game;
    }
}

TEST(LogDir, NothingWhenNoFolderCanBeNamed) {
    ScopedEnv home("QUENWOLD_HOME", std::nullopt);
    ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    ScopedEnv user("HOME", std::nullopt);
    if (platform::local_app_data())
        GTEST_SKIP() << "the local data folder does not come from the environment here";
    EXPECT_EQ(log_dir("Quenwold"), std::nullopt);
}

TEST(InstallRoot, IsTheFolderOfTheRunningExecutable) {
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(install_root(), exe->parent_path());
    ScopedEnv home("QUENWOLD_HOME", "/elsewhere");  // never moves the install
    EXPECT_EQ(install_root(), exe->parent_path());
    // A bare file name has no parent, and the answer is "." rather than an empty path.
    EXPECT_EQ(folder_of("launcher.exe"), Path("."));
}

}  // namespace
}  // namespace quenwold
