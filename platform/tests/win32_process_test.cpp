#include <gtest/gtest.h>
// clang-format off
#include <winsock2.h>
// winsock2.h before windows.h, which would bring the older winsock.h
#include <windows.h>
// windows.h first: the others need its types
#include <shellapi.h>
// clang-format on

#include <chrono>
#include <cstdint>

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
//
// Started with QUENWOLD_CHILD_HANDLES set instead, it writes a line to its
// standard output, when it has one, and lists into that file every socket it holds.
constexpr const char* handles_variable = "QUENWOLD_CHILD_HANDLES";
// Handle values are multiples of 4; a test process holds far fewer than this many.
constexpr std::uintptr_t highest_handle_scanned = 1 << 14;

// Whether a handle value of this process is a socket. Wine's Winsock knows
// only the sockets its own process made (getsockopt calls an inherited one no
// socket), but the system still says what it is: a pipe with no pipe state.
bool is_socket(std::uintptr_t value) {
    int type = 0;
    int length = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                     &length) == 0)
        return true;
    auto handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    return ::GetFileType(handle) == FILE_TYPE_PIPE &&
           !::GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr);
}

std::string sockets_held() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return "<no winsock>";
    // An inherited handle keeps its value, so a socket of the parent's would be among these.
    std::string found;
    for (std::uintptr_t value = 4; value < highest_handle_scanned; value += 4)
        if (is_socket(value)) found.append(" ").append(std::to_string(value));
    return found.empty() ? " none" : found;
}

[[maybe_unused]] const bool child_mode = [] {
    if (auto handles_report = env(handles_variable)) {
        HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
        const char line[] = "standard output\n";
        DWORD written = 0;
        if (out != nullptr && out != INVALID_HANDLE_VALUE)
            (void)::WriteFile(out, line, sizeof line - 1, &written, nullptr);
        (void)write_file(path_from_utf8(*handles_report), "sockets:" + sockets_held() + "\n");
        exit_process(0);
    }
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

// A loopback TCP connection held while a program is started, as the launcher
// holds the run's connections when it starts the new launcher. Winsock makes
// every socket inheritable.
struct OpenConnection {
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
    OpenConnection() {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (::bind(listener, any, sizeof address) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, any, &length) != 0 || ::connect(client, any, sizeof address) != 0)
            return;
        server = ::accept(listener, nullptr, nullptr);
    }
    ~OpenConnection() {
        for (SOCKET s : {listener, client, server})
            if (s != INVALID_SOCKET) ::closesocket(s);
        ::WSACleanup();
    }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
};

// The standard handles of this process for the length of a test.
class StandardHandles {
public:
    StandardHandles(HANDLE input, HANDLE output, HANDLE error) {
        ::SetStdHandle(STD_INPUT_HANDLE, input);
        ::SetStdHandle(STD_OUTPUT_HANDLE, output);
        ::SetStdHandle(STD_ERROR_HANDLE, error);
    }
    ~StandardHandles() {
        ::SetStdHandle(STD_INPUT_HANDLE, saved_[0]);
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_[1]);
        ::SetStdHandle(STD_ERROR_HANDLE, saved_[2]);
    }
    StandardHandles(const StandardHandles&) = delete;
    StandardHandles& operator=(const StandardHandles&) = delete;

private:
    HANDLE saved_[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                        ::GetStdHandle(STD_ERROR_HANDLE)};
};

TEST(Win32Processes, TheProgramGetsOurStandardHandlesAndNoSocket) {
    OpenConnection connection;
    ASSERT_NE(connection.server, INVALID_SOCKET) << "no loopback connection: " << ::WSAGetLastError();
    for (SOCKET s : {connection.listener, connection.client, connection.server}) {
        DWORD flags = 0;
        ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
        ASSERT_TRUE(flags & HANDLE_FLAG_INHERIT) << "this socket could not show the fault";
        ASSERT_LT(static_cast<std::uintptr_t>(s), highest_handle_scanned);
        ASSERT_TRUE(is_socket(static_cast<std::uintptr_t>(s)));
    }
    struct Case {
        const char* what;
        bool output;  // the standard output an inheritable file, else no standard handles at all
    };
    const Case cases[] = {{"standard output to a file", true}, {"no standard handles", false}};
    for (const auto& c : cases) {
        TempDir dir;
        Path child = dir / "child.exe";
        copy_self(child);
        std::unique_ptr<void, decltype(&::CloseHandle)> output(nullptr, &::CloseHandle);
        if (c.output) {
            SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
            HANDLE file = ::CreateFileW((dir / "output").c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.what;
            output.reset(file);
        }
        Expected<void, std::string> started;
        {
            StandardHandles standard(nullptr, output.get(), nullptr);
            set_env(handles_variable, display(dir / "report"));
            started = start_process(child, {}, std::nullopt);
            set_env(handles_variable, std::nullopt);
        }
        ASSERT_TRUE(started) << c.what << ": " << started.error();
        EXPECT_EQ(wait_for_file(dir / "report"), "sockets: none\n") << c.what;
        output.reset();
        if (c.output) {
            EXPECT_EQ(contents(dir / "output"), "standard output\n") << c.what;
        }
    }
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
