#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
// windows.h first: the others need its types
#include <shellapi.h>
// clang-format on

#include <chrono>

#include "quenwold/platform.hpp"
#include "win32_support.hpp"

namespace quenwold::platform {
namespace {

using testing::contents;
using testing::TempDir;
using testing::wait_for_file;

constexpr const char* report_variable = "QUENWOLD_CHILD_REPORT";

// Started with QUENWOLD_CHILD_REPORT set, this test program is a child of the
// process tests: it waits a little (so that a parent that waited would be
// seen), writes its arguments, current folder and module path one per line
// into that file, and ends before any test runs.
[[maybe_unused]] const bool child_mode = [] {
    auto report = env(report_variable);
    if (!report) return false;
    sleep_ms(300);
    std::string out;
    int argc = 0;
    std::unique_ptr<LPWSTR, decltype(&::LocalFree)> argv(::CommandLineToArgvW(::GetCommandLineW(), &argc),
                                                         &::LocalFree);
    for (int i = 1; i < argc; ++i) out += "arg " + display(Path(argv.get()[i])) + "\n";
    wchar_t cwd[4096];
    DWORD n = ::GetCurrentDirectoryW(4096, cwd);
    out += "cwd " + display(Path(std::wstring(cwd, n))) + "\n";
    out += "exe " + (executable_path() ? display(*executable_path()) : std::string("<none>")) + "\n";
    (void)write_file(path_from_utf8(*report), out);
    exit_process(0);
}();

// A copy of this test program at p, to be started as a child.
void copy_self(const Path& p) {
    auto self = read_file(*executable_path());  // readable while it runs
    ASSERT_TRUE(self) << self.error();
    ASSERT_TRUE(create_dirs(p.parent_path()));
    ASSERT_TRUE(write_file(p, *self));
}

struct ChildRun {
    Expected<void, std::string> started;
    std::chrono::steady_clock::duration took;
};

ChildRun run_child(const Path& program, const std::vector<std::string>& args, const std::optional<Path>& dir,
                   const Path& report) {
    set_env(report_variable, display(report));
    auto before = std::chrono::steady_clock::now();
    auto started = start_process(program, args, dir);
    auto took = std::chrono::steady_clock::now() - before;
    set_env(report_variable, std::nullopt);
    return {std::move(started), took};
}

std::string current_dir() {
    wchar_t cwd[4096];
    DWORD n = ::GetCurrentDirectoryW(4096, cwd);
    return display(Path(std::wstring(cwd, n)));
}

TEST(Win32Processes, StartsWithQuotedArgumentsInTheGivenFolderWithoutWaiting) {
    TempDir dir;
    Path child = dir / "bin" / "child.exe";
    copy_self(child);
    ASSERT_TRUE(create_dirs(dir / "work dir"));
    // Argument texts the command line must carry through unchanged.
    const std::vector<std::string> args = {
        "plain",           "with space",     "quote\"inside", "trailing\\", "dir\\with space\\",
        "back\\\\\"slash", "\xc3\xbcnicode",
    };
    DWORD handles_before = 0, handles_after = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles_before);
    auto run = run_child(child, args, dir / "work dir", dir / "report");
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles_after);
    ASSERT_TRUE(run.started) << run.started.error();
    EXPECT_FALSE(platform::exists(dir / "report")) << "start_process waited for the child";
    EXPECT_EQ(handles_after, handles_before) << "a handle of the child was kept";

    std::string expected;
    for (const auto& a : args) expected += "arg " + a + "\n";
    expected += "cwd " + display(dir / "work dir") + "\n";
    expected += "exe " + display(child) + "\n";
    EXPECT_EQ(wait_for_file(dir / "report"), expected);
}

TEST(Win32Processes, WithoutAFolderTheChildInheritsOurs) {
    TempDir dir;
    Path child = dir / "child.exe";
    copy_self(child);
    auto run = run_child(child, {}, std::nullopt, dir / "report");
    ASSERT_TRUE(run.started) << run.started.error();
    EXPECT_EQ(wait_for_file(dir / "report"), "cwd " + current_dir() + "\nexe " + display(child) + "\n");
}

// GetModuleFileNameW's result is longer than the first buffer executable_path
// tries, so the truncated (and under Wine unterminated) result must be noticed.
TEST(Win32Processes, AProgramAtALongPathKnowsItsWholePath) {
    TempDir dir;
    Path deep = dir.path();
    while (deep.native().size() < 190)
        deep /= std::string(20, static_cast<char>('a' + deep.native().size() % 26));
    Path program = deep / "quenwold.exe";
    copy_self(program);
    auto run = run_child(program, {}, std::nullopt, dir / "report");
    ASSERT_TRUE(run.started) << run.started.error();
    std::string report = wait_for_file(dir / "report");
    EXPECT_TRUE(report.ends_with("\nexe " + display(program) + "\n")) << report;
}

// Neither Windows nor Wine can start a process in a folder beyond MAX_PATH;
// the start fails with the system's text instead of reaching CreateProcessW.
TEST(Win32Processes, AWorkingFolderBeyondMaxPathIsRefused) {
    TempDir dir;
    Path deep = dir.path();
    while (deep.native().size() <= MAX_PATH) deep /= std::string(30, 'd');
    ASSERT_TRUE(create_dirs(deep));
    Path child = dir / "child.exe";
    copy_self(child);
    auto run = run_child(child, {}, deep, dir / "report");
    ASSERT_FALSE(run.started);
    EXPECT_EQ(run.started.error(), os_error_text(ERROR_FILENAME_EXCED_RANGE));
}

// "1042." is a build name the path rule lets through, and plain Win32 reads
// game\1042.\quenwold.exe as game\1042\quenwold.exe: another build's game
// (Wine runs that one even when given the \\?\ form). Such a start is refused.
TEST(Win32Processes, APathPlainWin32WouldMisreadIsNeverStarted) {
    TempDir dir;
    copy_self(dir / "game" / "1042" / "quenwold.exe");
    copy_self(dir / "game" / "1042." / "quenwold.exe");
    copy_self(dir / "game" / "CON" / "quenwold.exe");
    ASSERT_TRUE(create_dirs(dir / "work "));
    struct Case {
        const char* what;
        Path program;
        std::optional<Path> folder;
    };
    const Case cases[] = {
        {"trailing dot in the program's folder", dir / "game" / "1042." / "quenwold.exe", std::nullopt},
        {"device name in the program's folder", dir / "game" / "CON" / "quenwold.exe", std::nullopt},
        {"trailing space in the working folder", dir / "game" / "1042" / "quenwold.exe", dir / "work "},
        {"trailing dot in the working folder", dir / "game" / "1042" / "quenwold.exe",
         dir / "game" / "1042."},
    };
    for (const auto& c : cases) {
        auto run = run_child(c.program, {}, c.folder, dir / "report");
        ASSERT_FALSE(run.started) << c.what;
        EXPECT_EQ(run.started.error(), os_error_text(ERROR_INVALID_NAME)) << c.what;
    }
    sleep_ms(500);
    EXPECT_FALSE(platform::exists(dir / "report")) << contents(dir / "report");
}

TEST(Win32Processes, FailuresCarryTheSystemText) {
    TempDir dir;
    auto missing = start_process(dir / "missing.exe", {}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error_text(ERROR_FILE_NOT_FOUND));

    ASSERT_TRUE(write_file(dir / "quenwold.exe", "not a program"));
    auto bad = start_process(dir / "quenwold.exe", {}, dir.path());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().ends_with(")")) << bad.error();

    Path child = dir / "child.exe";
    copy_self(child);
    auto no_folder = start_process(child, {}, dir / "no such folder");
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().ends_with(")")) << no_folder.error();
}

TEST(Win32Environment, SetReadAndUnset) {
    struct Case {
        const char* what;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"empty", ""},
        {"plain", "D:\\Q"},
        {"unicode", "C:\\Users\\J\xc3\xbcrgen\\\xe6\x97\xa5"},
        {"longer than the first buffer", std::string(5000, 'v')},
        {"unset", std::nullopt},
    };
    for (const auto& c : cases) {
        set_env("QUENWOLD_PLATFORM_TEST", c.value);
        EXPECT_EQ(env("QUENWOLD_PLATFORM_TEST"), c.value) << c.what;
    }
}

TEST(Win32System, KnownFoldersExecutableAndClock) {
    auto local = local_app_data();
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->is_absolute()) << display(*local);

    auto exe = executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute()) << display(*exe);
    EXPECT_TRUE(platform::exists(*exe));
    EXPECT_EQ(exe->extension(), ".exe");

    auto system =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto ours = static_cast<long long>(unix_time_seconds());
    EXPECT_LE(std::llabs(ours - system), 2);
    EXPECT_GT(ours, 1'700'000'000);  // after November 2023
}

}  // namespace
}  // namespace quenwold::platform
