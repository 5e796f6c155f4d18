// Every write, rename, flush, copy and folder creation of an installation and
// of a launcher swap failed in turn, one per run: after each, nothing is
// reported done that is not, the installed build and the launcher stay whole,
// and the next run, without the fault, finishes the job.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "../support/folder_fetcher.hpp"
#include "../support/temp_dir.hpp"
#include "../support/program_image.hpp"
#include "quenwold/fault_injection.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/installation.hpp"
#include "quenwold/install/layout.hpp"
#include "quenwold/install/replace.hpp"
#include "quenwold/install/state.hpp"

namespace quenwold {
namespace {

using platform::FaultOperation;
using testing::FolderFetcher;
using testing::put_file;
using testing::read_all;
using testing::TempDir;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // path -> content

struct Kind {
    FaultOperation op;
    const char* name;
};
constexpr Kind kinds[] = {
    {FaultOperation::write, "write"},
    {FaultOperation::rename, "rename"},
    {FaultOperation::flush, "flush"},
    {FaultOperation::copy, "copy"},
    {FaultOperation::create_dir, "folder creation"},
};
// Far more operations than one run does; the loops end when the fault no longer fires.
constexpr std::uint64_t most_operations = 500;

// Every regular file below a folder, with its content; "<link>" or "<other>" for the rest.
Files files_below(const fs::path& folder) {
    Files out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto status = it->symlink_status();
        if (fs::is_directory(status)) continue;
        out[fs::relative(it->path(), folder).generic_string()] =
            fs::is_regular_file(status) ? read_all(it->path()) : "<other>";
    }
    return out;
}

std::string pattern(std::string_view seed, std::size_t size) {
    std::string out;
    out.reserve(size + seed.size());
    while (out.size() < size) out += seed;
    out.resize(size);
    return out;
}

class Disarm {
public:
    ~Disarm() { platform::faults::disarm(); }
};

// Build A installed, build B on the server: a file changed (big enough to go
// through the helper threads and to get a record), one the same (copied from
// A), one moved to another path (copied too), new ones in a new folder.
class InstallUnderFaults : public ::testing::Test {
protected:
    const Files a = {
        {"quenwold.exe", "game A"},
        {"data/big.pak", pattern("big pak of A ", 3 << 20)},
        {"data/same.pak", pattern("the same in both ", 300'000)},
        {"data/old-name.pak", pattern("moved in B ", 200'000)},
        {"readme", "A"},
    };
    const Files b = {
        {"quenwold.exe", "game B"},
        {"data/big.pak", pattern("big pak of B ", 3 << 20)},
        {"data/same.pak", a.at("data/same.pak")},
        {"data/new-name.pak", a.at("data/old-name.pak")},
        {"maps/north/m1.map", pattern("map ", 70'000)},
        {"readme", "B"},
    };

    Manifest manifest(const std::string& build, const Files& files) {
        Manifest m;
        m.version = build;
        m.build = build;
        for (const auto& [path, content] : files)
            m.game.push_back(FileEntry{path, put_file(server.path(), content), content.size()});
        return m;
    }

    Expected<Installed, UpdateError> install(const fs::path& root, const Manifest& m) {
        return install_release(root, m, fetcher, [](std::uint64_t, std::uint64_t) {});
    }

    TempDir server;
    FolderFetcher fetcher{server.path()};
};

TEST_F(InstallUnderFaults, EachFailedOperationLeavesAWholeInstallAndTheNextRunHeals) {
    const Manifest ma = manifest("A", a), mb = manifest("B", b);
    Disarm disarm;
    for (const Kind& kind : kinds) {
        std::uint64_t n = 1;
        for (; n <= most_operations; ++n) {
            SCOPED_TRACE(std::string(kind.name) + " number " + std::to_string(n));
            TempDir world;
            const fs::path root = world.path();
            ASSERT_TRUE(install(root, ma));

            platform::faults::fail_nth(kind.op, n);
            const auto result = install(root, mb);
            const bool fired = platform::faults::fired();
            platform::faults::disarm();
            if (!fired) {
                EXPECT_TRUE(result) << "failed without a fault: " << error_text(result.error());
                break;
            }

            EXPECT_EQ(files_below(release_folder(root, "A")), a) << "the installed build";
            const State state = load_state(root);
            if (result) {
                // A fault that was worked around: then everything must be done.
                EXPECT_EQ(state, (State{"B", "A"}));
                EXPECT_EQ(files_below(release_folder(root, "B")), b);
            } else if (state.current == "B") {
                // Only what comes after the switch failed; the switch named a whole build.
                EXPECT_EQ(state.previous, "A");
                EXPECT_EQ(files_below(release_folder(root, "B")), b) << error_text(result.error());
            } else {
                EXPECT_EQ(state, (State{"A", std::nullopt})) << error_text(result.error());
            }

            const auto healed = install(root, mb);
            ASSERT_TRUE(healed) << error_text(healed.error());
            EXPECT_EQ(load_state(root), (State{"B", "A"}));
            EXPECT_EQ(files_below(release_folder(root, "B")), b) << "no partial file or record is left";
            EXPECT_EQ(files_below(release_folder(root, "A")), a);
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GT(n, 1u) << "no " << kind.name << " at all in an installation";
        EXPECT_LE(n, most_operations);
    }
}

class ReplaceUnderFaults : public ::testing::TestWithParam<SwapForm> {
protected:
    TempDir server;
    FolderFetcher fetcher{server.path()};
    const std::string old_bytes = testing::program_for_this_system(pattern("the running launcher ", 400'000));
    const std::string new_bytes = testing::program_for_this_system(pattern("the next launcher ", 500'000));
};

TEST_P(ReplaceUnderFaults, EachFailedOperationLeavesALauncherAndTheNextRunHeals) {
    Manifest m;
    m.version = "2";
    m.build = "2";
    m.launcher = FileEntry{"launcher.exe", put_file(server.path(), new_bytes), new_bytes.size()};
    Disarm disarm;
    for (const Kind& kind : kinds) {
        std::uint64_t n = 1;
        for (; n <= most_operations; ++n) {
            SCOPED_TRACE(std::string(kind.name) + " number " + std::to_string(n));
            TempDir folder;
            const fs::path executable = folder / "launcher.exe";
            ASSERT_TRUE(platform::write_file(executable, old_bytes));

            platform::faults::fail_nth(kind.op, n);
            const ReplaceOutcome outcome = replace_launcher(executable, m, fetcher, GetParam());
            const bool fired = platform::faults::fired();
            platform::faults::disarm();
            if (!fired) {
                EXPECT_TRUE(std::holds_alternative<LauncherReplaced>(outcome));
                break;
            }

            // Never a name without a launcher, nor a launcher cut short.
            const std::string at_name = read_all(executable);
            if (std::holds_alternative<LauncherReplaced>(outcome))
                EXPECT_EQ(at_name, new_bytes);
            else
                EXPECT_TRUE(at_name == old_bytes || at_name == new_bytes) << at_name.size() << " bytes";
            EXPECT_FALSE(std::holds_alternative<LauncherCurrent>(outcome));

            const ReplaceOutcome again = replace_launcher(executable, m, fetcher, GetParam());
            if (const auto* error = std::get_if<UpdateError>(&again)) FAIL() << error_text(*error);
            EXPECT_EQ(read_all(executable), new_bytes);
            remove_old_launcher(executable);
            EXPECT_EQ(files_below(folder.path()), (Files{{"launcher.exe", new_bytes}}));
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_LE(n, most_operations);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ReplaceUnderFaults,
                         ::testing::Values(SwapForm::one_rename, SwapForm::two_moves), [](const auto& info) {
                             return std::string(info.param == SwapForm::one_rename ? "OneRename"
                                                                                   : "TwoMoves");
                         });

}  // namespace
}  // namespace quenwold
