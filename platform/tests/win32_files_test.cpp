/*
 * Runs the platform layer on Windows or Wine: path conversion, whole and partial file access,
 * folder operations, file locks and logs shared between handles. Tests that touch the disk work in
 * a TempDir of their own and look at the result through contents and names_in as well as the
 * layer's own calls. Errors are compared with os_error_text of a Win32 code, since the wording
 * belongs to the system. Several cases use names that are legal on disk but that plain Win32 calls
 * would alter or refuse, to show that they reach the file system as given.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "quenwold/platform.hpp"
#include "win32_support.hpp"

namespace quenwold::platform {
namespace {

using testing::contents;
using testing::names_in;
using testing::TempDir;

// Takes a copy, so lists can be compared without regard to the order a folder was read in.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Win32OsErrorText, IsOneLineEndingInTheNumber) {
    // The wording is the system's own (Wine's differs from Windows'), so only its form is checked.
    const int codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, 0x7fff'ffff};
    for (int code : codes) {
        std::string text = os_error_text(code);
        std::string suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_TRUE(text.ends_with(suffix)) << text;
        EXPECT_GT(text.size(), suffix.size()) << text;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        // The suffix brings its own leading space, so a space before it would mean that the end of
        // the system's message, often a line break, was not trimmed.
        EXPECT_NE(text[text.size() - suffix.size() - 1], ' ') << text;
    }
    ::SetLastError(ERROR_ACCESS_DENIED);
    // No other Win32 call may come between SetLastError and this, as it could change the thread's
    // code.
    EXPECT_EQ(last_os_error_text(), os_error_text(ERROR_ACCESS_DENIED));
}

TEST(Win32Paths, DisplayUsesBackslashesAndUtf8) {
    EXPECT_EQ(display(Path(L"C:/Games/Q/launcher.exe")), "C:\\Games\\Q\\launcher.exe");
    EXPECT_EQ(display(path_from_utf8("q/logs")), "q\\logs");
    EXPECT_EQ(path_from_utf8("game/1042/\xc3\x9c.pak").native(),
              L"game/1042/\u00dc.pak");                                          // '/' kept as given
    // In UTF-16 this character is the pair d83c dfae, which must come back as one four-byte
    // sequence.
    EXPECT_EQ(display(path_from_utf8("\xf0\x9f\x8e\xae")), "\xf0\x9f\x8e\xae");  // beyond the BMP
    EXPECT_EQ(path_from_utf8("a\xff"
                             "b")
                  .native(),
              L"a\ufffdb");
}

TEST(Win32Files, WholeFileRoundTripAndFailures) {
    TempDir dir;
    std::string bytes("a\0b\r\n", 5);
    ASSERT_TRUE(write_file(dir / "f", bytes));
    EXPECT_EQ(*read_file(dir / "f"), bytes);  // no text-mode translation
    ASSERT_TRUE(write_file(dir / "f", "shorter"));
    EXPECT_EQ(*read_file(dir / "f"), "shorter");
    // Windows tells a missing file from a missing folder on the way to it, and both codes come
    // through.
    EXPECT_EQ(read_file(dir / "missing").error(), os_error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(read_file(dir / "no" / "f").error(), os_error_text(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(read_file(dir.path()));  // a folder is not a file
    EXPECT_FALSE(write_file(dir / "no" / "such" / "folder", "x"));
    EXPECT_FALSE(read_file(Path()));  // names nothing, not the current folder
    EXPECT_FALSE(platform::exists(Path()));

    std::string big(100'000, 'x');
    ASSERT_TRUE(write_file(dir / "big", big));
    std::string seen;
    std::size_t largest = 0;
    ASSERT_TRUE(read_file_pieces(dir / "big", 4096, [&](std::span<const char> piece) {
        seen.append(piece.data(), piece.size());
        largest = std::max(largest, piece.size());
    }));
    EXPECT_EQ(seen, big);
    EXPECT_LE(largest, 4096u);
    std::size_t pieces = 0;
    ASSERT_TRUE(
        read_file_pieces_while(dir / "big", 4096, [&](std::span<const char>) { return ++pieces < 3; }));
    EXPECT_EQ(pieces, 3u);
    // Ranges: exactly the bytes asked for, or a failure past the end.
    big[70'001] = 'y';
    ASSERT_TRUE(write_file(dir / "big", big));
    // The y stands at 70,001, so a read one byte off would give yxx or xxy instead.
    EXPECT_EQ(read_file_range(dir / "big", 70'000, 3).value(), "xyx");
    EXPECT_FALSE(read_file_range(dir / "big", 90'000, 10'001));
    EXPECT_FALSE(read_file_range(dir / "big", 200'000, 1));

    // Written at offsets, in any order and past the end; opened again, in place.
    {
        auto file = NewFile::create(dir / "placed");
        ASSERT_TRUE(file);
        // The file is still empty here, so the tail lands past the end, and the bytes between read
        // as zeros.
        ASSERT_TRUE(file->write_at(70'000, std::string_view("tail")));
        ASSERT_TRUE(file->write_at(0, std::string_view("head")));
        ASSERT_TRUE(file->close());
        auto again = NewFile::open_existing(dir / "placed");
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->write_at(2, std::string_view("AD")));
        ASSERT_TRUE(again->close());
        // 4 bytes of heAD and 69,996 zeros put the tail at 70,000 again.
        EXPECT_EQ(read_file(dir / "placed").value(), "heAD" + std::string(69'996, '\0') + "tail");
        EXPECT_FALSE(NewFile::open_existing(dir / "none"));
    }

    // Flushed several at a time; one that is missing is named.
    std::vector<Path> written;
    for (int i = 0; i < 20; ++i) {
        written.push_back(dir / ("object" + std::to_string(i)));
        ASSERT_TRUE(write_file(written.back(), "x"));
    }
    EXPECT_TRUE(flush_new_files(dir.path(), written));
    // Twenty files are in order and only the last is missing, so its failure has to be picked out
    // of the group and carry its own path.
    written.push_back(dir / "missing");
    EXPECT_EQ(flush_new_files(dir.path(), written).error(),
              display(dir / "missing") + ": " + os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(Win32Files, ExclusiveCreationNeverReplacesAndCanLockOthersOut) {
    TempDir dir;
    ASSERT_TRUE(create_file_exclusive(dir / "key", "secret", true));
    EXPECT_EQ(contents(dir / "key"), "secret");
    EXPECT_EQ(create_file_exclusive(dir / "key", "other", false).error(), os_error_text(ERROR_FILE_EXISTS));
    EXPECT_EQ(contents(dir / "key"), "secret");
    EXPECT_FALSE(create_file_exclusive(dir / "no" / "key", "x", false));

    ASSERT_TRUE(create_file_exclusive(dir / "plain", "", false));
    EXPECT_EQ(contents(dir / "plain"), "");

    // The owner-only file's DACL is protected and holds one entry: ours.
    // Wine keeps no DACL: it maps security to Unix mode bits and makes one up.
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "Wine does not keep the file's security descriptor";
    // The first call has no buffer and is expected to fail; it only reports how many bytes the
    // descriptor needs.
    DWORD size = 0;
    ::GetFileSecurityW((dir / "key").c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> buffer(size);
    ASSERT_TRUE(
        ::GetFileSecurityW((dir / "key").c_str(), DACL_SECURITY_INFORMATION, buffer.data(), size, &size));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(buffer.data(), &present, &dacl, &defaulted));
    // A null DACL would let everyone in, so being present is not enough.
    ASSERT_TRUE(present && dacl);
    EXPECT_EQ(dacl->AceCount, 1);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(buffer.data(), &control, &revision));
    // Protected means that entries of the folder above are not inherited, now or when they change.
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
}

TEST(Win32Files, APathWithANulNamesNothing) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "victim", "intact"));
    Path cut = dir / std::wstring(L"victim\0.part", 12);  // the system call would see "victim"
    EXPECT_EQ(write_file(cut, "x").error(), os_error_text(ERROR_INVALID_NAME));
    EXPECT_FALSE(read_file(cut));
    EXPECT_FALSE(platform::exists(cut));
    EXPECT_FALSE(remove_file(cut));
    EXPECT_FALSE(move_over(dir / "victim", cut));
    EXPECT_FALSE(SharedFile::open_truncated(cut));
    EXPECT_FALSE(create_dirs(dir / std::wstring(L"..\0x", 4) / "a"));
    EXPECT_FALSE(start_process(cut, {}, std::nullopt));
    EXPECT_EQ(contents(dir / "victim"), "intact");
}

// Names that plain Win32 paths reinterpret: device names (in any folder, with
// any extension), trailing dots and spaces, and runs of dots. In the long form
// that every file call gets, each one is an ordinary file inside the folder.
TEST(Win32Files, NamesWin32WouldReinterpretAreOrdinaryFiles) {
    TempDir dir;
    const std::vector<std::string> names = {
        "CON",
        "nul",
        "aux.txt",
        "COM1",
        "lpt9.log",
        "CONIN$",
        "trailing.",
        "trailing ",
        "...",
        "\xc3\x9c"
        "ber \xe6\x97\xa5",
    };
    for (const auto& name : names) {
        Path p = dir / path_from_utf8(name);
        ASSERT_TRUE(write_file(p, "content of " + name)) << name;
        EXPECT_TRUE(platform::exists(p)) << name;
        EXPECT_EQ(contents(p), "content of " + name) << name;
    }
    auto listed = list_dir(dir.path());
    ASSERT_TRUE(listed);
    // The listing must match exactly: a name taken for a device would leave no file, and one with
    // its dots or spaces trimmed would show up changed.
    EXPECT_EQ(sorted(*listed), sorted(names));

    // "trailing." is not "trailing", nor "..." the folder itself or its parent.
    EXPECT_FALSE(platform::exists(dir / "trailing"));
    ASSERT_TRUE(remove_file(dir / "trailing."));
    EXPECT_TRUE(platform::exists(dir / "trailing "));
    EXPECT_TRUE(platform::exists(dir / "..."));

    // Folders too, and a move between such names.
    ASSERT_TRUE(create_dirs(dir / "LPT1" / "sub." / "CONOUT$"));
    ASSERT_TRUE(write_file(dir / "LPT1" / "sub." / "CONOUT$" / "PRN", "deep"));
    // Both ends of the move are device names, so source and target each need the long form.
    ASSERT_TRUE(move_over(dir / "LPT1" / "sub." / "CONOUT$" / "PRN", dir / "LPT1" / "AUX"));
    EXPECT_EQ(contents(dir / "LPT1" / "AUX"), "deep");
    EXPECT_EQ(names_in(dir / "LPT1" / "sub." / "CONOUT$"), std::vector<std::string>{});
    EXPECT_FALSE(platform::exists(dir / "LPT1" / "sub"));
    ASSERT_TRUE(remove_tree(dir / "LPT1"));
    EXPECT_FALSE(platform::exists(dir / "LPT1"));
}

TEST(Win32Files, RelativePathsResolveAgainstTheCurrentFolder) {
    TempDir dir;
    wchar_t old[MAX_PATH * 4];
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH * 4, old), 0u);
    // The current folder belongs to the whole process, so nothing may run beside this test that
    // uses relative paths.
    ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().c_str()));
    // Declared after dir and so destroyed first: Windows will not remove a folder that is a
    // process's current one. As a destructor it also runs when an ASSERT leaves the test early.
    struct Restore {
        const wchar_t* to;
        ~Restore() { ::SetCurrentDirectoryW(to); }
    } restore{old};

    // The dots are resolved in the text of the path before anything is made: x/.. drops out,
    // q\logs remains, and x never exists.
    ASSERT_TRUE(create_dirs(path_from_utf8("q/./x/../logs")));
    ASSERT_TRUE(write_file(path_from_utf8("q\\logs\\..\\..\\top"), "t"));
    EXPECT_TRUE(platform::exists(dir / "q" / "logs"));
    EXPECT_FALSE(platform::exists(dir / "q" / "x"));
    EXPECT_EQ(contents(dir / "top"), "t");
    EXPECT_EQ(contents(Path(".") / "top"), "t");
    EXPECT_TRUE(platform::exists(Path(".")));
    auto listed = list_dir(Path("."));
    ASSERT_TRUE(listed);
    EXPECT_EQ(sorted(*listed), (std::vector<std::string>{"q", "top"}));
}

TEST(Win32Files, PathsLongerThanMaxPathWork) {
    TempDir dir;
    Path deep = dir.path();
    // Twelve names of 30 letters and their separators add 372 characters, well over MAX_PATH,
    // which is 260. Each name stays under the 255 that a single component may have.
    for (int i = 0; i < 12; ++i) deep /= std::string(30, static_cast<char>('a' + i));
    ASSERT_GT(deep.native().size(), 400u);
    ASSERT_TRUE(create_dirs(deep));
    ASSERT_TRUE(write_file(deep / "f.txt", "far"));
    EXPECT_EQ(contents(deep / "f.txt"), "far");
    ASSERT_TRUE(move_over(deep / "f.txt", deep / "g.txt"));
    EXPECT_EQ(names_in(deep), std::vector<std::string>{"g.txt"});
    // Starts from the top folder, whose path is short, so remove_tree has to cope with the lengths
    // it meets below.
    ASSERT_TRUE(remove_tree(dir / std::string(30, 'a')));
    EXPECT_FALSE(platform::exists(dir / std::string(30, 'a')));
}

TEST(Win32Folders, CreateListMoveAndRemove) {
    TempDir dir;
    ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c"));
    ASSERT_TRUE(create_dirs(dir / "a" / "b"));  // already there
    ASSERT_TRUE(write_file(dir / "a" / "b" / "c" / "f", "x"));
    ASSERT_TRUE(write_file(dir / "plain", "x"));
    EXPECT_FALSE(create_dirs(dir / "plain"));          // a file is in the way
    EXPECT_FALSE(create_dirs(dir / "plain" / "sub"));  // and above
    ASSERT_TRUE(write_file(dir / "a" / "ro", "x"));
    // Windows refuses a plain delete of a read-only file, so remove_tree has to deal with the
    // attribute itself.
    ASSERT_TRUE(::SetFileAttributesW((dir / "a" / "ro").c_str(), FILE_ATTRIBUTE_READONLY));

    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "plain"}));
    EXPECT_FALSE(list_dir(dir / "missing"));
    EXPECT_FALSE(list_dir(dir / "plain"));

    EXPECT_FALSE(remove_tree(dir / "plain"));  // only folders
    EXPECT_TRUE(platform::exists(dir / "plain"));
    EXPECT_FALSE(remove_tree(dir / "missing"));
    ASSERT_TRUE(remove_tree(dir / "a"));  // read-only files included
    EXPECT_FALSE(platform::exists(dir / "a"));

    ASSERT_TRUE(write_file(dir / "target", "old"));
    ASSERT_TRUE(move_over(dir / "plain", dir / "target"));
    EXPECT_EQ(*read_file(dir / "target"), "x");
    EXPECT_FALSE(platform::exists(dir / "plain"));
    EXPECT_EQ(move_over(dir / "plain", dir / "target").error(), os_error_text(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(remove_file(dir / "target"));
    EXPECT_EQ(remove_file(dir / "target").error(), os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(Win32Files, LinkOrCopyGivesASecondNameAndNeverReplacesOne) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "program", "MZ old"));
    ASSERT_TRUE(link_or_copy(dir / "program", dir / "second"));
    EXPECT_EQ(*read_file(dir / "second"), "MZ old");
    ASSERT_TRUE(write_file(dir / "fresh", "MZ new"));
    // The move gives the name program to another file. second still stands for the old one,
    // whether it was made as a link or as a copy.
    ASSERT_TRUE(move_over(dir / "fresh", dir / "program"));
    EXPECT_EQ(*read_file(dir / "second"), "MZ old");
    EXPECT_FALSE(link_or_copy(dir / "program", dir / "second"));
    EXPECT_EQ(*read_file(dir / "second"), "MZ old");
    EXPECT_FALSE(link_or_copy(dir / "missing", dir / "third"));
    // Windows does not let the file of a running program be written over or replaced, so the
    // answer here is no.
    EXPECT_FALSE(can_replace_running_program());
}

// Windows compares names without letter case, beyond ASCII too, and never as two units for one.
TEST(Win32Folders, SameEntryFollowsTheFileSystemsComparison) {
    TempDir dir;
    struct Case {
        const char* created;
        const char* asked;
        bool same;
    };
    // Only created is made on disk, so asked is found just when the file system takes the two as
    // equal. It compares by UTF-16 unit: the last pair is d801 dc00 and d801 dc28, whose case link
    // spans two units and is not seen.
    constexpr Case cases[] = {
        {"Build", "bUILD", true},
        {"\xC3\x84pfel", "\xC3\xA4pfel", true},  // Äpfel, äpfel
        {"\xCE\xA3", "\xCF\x83", true},          // Σ, σ
        {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},  // fullwidth A, a
        {"stra\xC3\x9F"
         "e",
         "STRASSE", false},                               // ß is no SS
        {"\xC3\xA9", "e\xCC\x81", false},                 // é precomposed, decomposed
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", false},  // beyond the BMP
    };
    for (auto [created, asked, same] : cases) {
        ASSERT_TRUE(create_dirs(dir / path_from_utf8(created))) << created;
        // Shows that the folder exists, so a false in the next line is about the comparison and
        // not about a missing entry.
        EXPECT_TRUE(same_entry(dir / path_from_utf8(created), dir / path_from_utf8(created))) << created;
        EXPECT_EQ(same_entry(dir / path_from_utf8(created), dir / path_from_utf8(asked)), same) << created;
    }
    EXPECT_FALSE(same_entry(dir / "Build", dir / "missing"));
    EXPECT_FALSE(same_entry(dir / "Build", dir / path_from_utf8("\xC3\x84pfel")));
}

TEST(Win32FileLocks, ASecondHolderWaitsUntilTheFirstLetsGo) {
    TempDir dir;
    bool first_waited = false;
    auto first = FileLock::acquire(dir / "x.lock", [&] { first_waited = true; });
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first_waited) << "told of a wait for a free lock";
    std::atomic<bool> second_has_it{false};
    std::atomic<bool> second_waited{false};
    std::thread second([&] {
        auto lock = FileLock::acquire(dir / "x.lock", [&] { second_waited = true; });
        second_has_it = lock.has_value();
    });
    // Gives the thread time to reach its wait. Both flags are atomic because it sets them while
    // this thread reads.
    sleep_ms(300);
    EXPECT_FALSE(second_has_it) << "two holders at once";
    EXPECT_TRUE(second_waited) << "a wait for a held lock not told before it began";
    { auto released = std::move(*first); }
    // The block above moved the lock into a local that ended at once, which freed it; otherwise
    // this would wait for good.
    second.join();
    EXPECT_TRUE(second_has_it);
    EXPECT_EQ(*read_file(dir / "x.lock"), "") << "a lock file is never written";
    EXPECT_FALSE(FileLock::acquire(dir / "no" / "folder.lock"));
}

TEST(Win32Folders, NamesThatAreNotValidUtf16AreListedWithReplacementCharacters) {
    TempDir dir;
    // A high surrogate with no low one after it: NTFS stores names as 16-bit units and does not
    // check them.
    std::wstring name = (dir.path() / L"bad").native() + L'\xd800' + L"name";
    // The prefix makes Windows take the name as it stands. path_from_utf8 could not produce it, as
    // bad input becomes U+FFFD.
    HANDLE h = ::CreateFileW((L"\\\\?\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "this file system refuses the name: " << last_os_error_text();
    ::CloseHandle(h);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"bad\xef\xbf\xbdname"});
}

TEST(Win32SharedFiles, TheOpenLogCanBeReadMovedAndDeleted) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "launcher.log", "previous run"));
    // The handle has to be opened so that others may read, rename and delete the file; each of
    // these happens below while log is open.
    auto log = SharedFile::open_truncated(dir / "launcher.log");
    ASSERT_TRUE(log);
    EXPECT_EQ(contents(dir / "launcher.log"), "");
    ASSERT_TRUE(log->write_all("one\n"));
    EXPECT_EQ(contents(dir / "launcher.log"), "one\n");  // no buffer of ours

    // A second launcher rotates the open log and starts its own.
    ASSERT_TRUE(move_over(dir / "launcher.log", dir / "launcher.1.log"));
    auto second = SharedFile::open_truncated(dir / "launcher.log");
    ASSERT_TRUE(second);
    // The handle belongs to the file and not to its name, so this goes to launcher.1.log.
    ASSERT_TRUE(log->write_all("two\n"));
    ASSERT_TRUE(second->write_all("new run\n"));
    EXPECT_EQ(contents(dir / "launcher.1.log"), "one\ntwo\n");
    EXPECT_EQ(contents(dir / "launcher.log"), "new run\n");

    EXPECT_TRUE(remove_file(dir / "launcher.1.log"));
    EXPECT_FALSE(SharedFile::open_truncated(dir / "no" / "launcher.log"));
}

TEST(Win32SharedFiles, WritesAppendAfterWhatOthersWrote) {
    TempDir dir;
    auto first = SharedFile::open_truncated(dir / "log");
    auto second = SharedFile::open_truncated(dir / "log");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->write_all("A"));
    ASSERT_TRUE(second->write_all("B"));
    ASSERT_TRUE(first->write_all("C"));
    // Each handle has its own position. If writes went there, B would cover A at 0 and C would
    // follow at 1, leaving BC.
    EXPECT_EQ(contents(dir / "log"), "ABC");
}

}  // namespace
}  // namespace quenwold::platform
