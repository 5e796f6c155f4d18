/*
 * Runs the platform layer against the real system: files and folders on disk, started programs,
 * locks held by a second thread or a forked child, and the environment. What the layer did is read
 * back through it or checked from outside with stat, waitpid and shell scripts. Tests that touch
 * the disk each work in a TempDir of their own, so none depends on what another left. Started
 * programs report back through a file, which wait_for_file polls. Errors are mostly compared as
 * the text os_error_text gives for an errno value.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <random>
#include <thread>

#include "quenwold/platform.hpp"

namespace quenwold::platform {
namespace {

// Owns one scratch folder for the length of a test. Keep it a single local: a copy would hold the
// same path, and the first of the two to go would remove the folder under the other.
class TempDir {
public:
    TempDir()
        : path_(std::filesystem::temp_directory_path() /
                ("quenwold-platform-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    Path operator/(const Path& p) const { return path_ / p; }
    const Path& path() const { return path_; }

private:
    Path path_;
};

// Waits for a file another process writes, for up to five seconds.
std::string wait_for_file(const Path& p) {
    for (int i = 0; i < 500; ++i) {
        // The shell creates the file when it opens the redirection, before anything is written, so
        // a missing or empty file means not yet. The final newline shows that a whole line has
        // arrived.
        if (auto r = read_file(p); r && !r->empty() && r->ends_with("\n")) return *r;
        sleep_ms(10);
    }
    return "<nothing>";
}

TEST(OsErrorText, IsTheSystemMessageThenTheNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Files, WholeFileRoundTripAndFailures) {
    TempDir dir;
    std::string bytes("a\0b\r\n", 5);
    ASSERT_TRUE(write_file(dir / "f", bytes));
    EXPECT_EQ(*read_file(dir / "f"), bytes);
    EXPECT_EQ(read_file(dir / "missing").error(), os_error_text(ENOENT));
    EXPECT_FALSE(read_file(dir.path()));  // a folder is not a file
    EXPECT_FALSE(write_file(dir / "no" / "such" / "folder", "x"));
}

TEST(Files, ProgramsAreCreatedRunnableAndDataIsNot) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        bool runnable;
    };
    // The content, not the name, must decide the mode. The ELF literal is cut after \x7f because E
    // is a hex digit and would join the escape; 5 counts 7f, E, L, F and 02.
    const Case cases[] = {
        {"script", "#!/bin/sh\n", true},
        {"elf",
         std::string("\x7f"
                     "ELF\x02",
                     5),
         true},
        {"data", "plain", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file(dir / c.name, c.bytes));
        struct stat st {};
        ASSERT_EQ(::stat((dir / c.name).c_str(), &st), 0);
        EXPECT_EQ((st.st_mode & S_IXUSR) != 0, c.runnable) << c.name;
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << c.name;
    }
}

TEST(Files, PiecesCoverTheWholeFile) {
    TempDir dir;
    std::string bytes(100'000, 'x');
    ASSERT_TRUE(write_file(dir / "f", bytes));
    std::string seen;
    std::size_t largest = 0;
    ASSERT_TRUE(read_file_pieces(dir / "f", 4096, [&](std::span<const char> piece) {
        seen.append(piece.data(), piece.size());
        largest = std::max(largest, piece.size());
    }));
    EXPECT_EQ(seen, bytes);
    EXPECT_LE(largest, 4096u);

    std::size_t pieces = 0;
    // The callback says true for pieces 1 and 2 and false for 3, which ends the reading. Stopping
    // early still counts as success.
    ASSERT_TRUE(read_file_pieces_while(dir / "f", 4096, [&](std::span<const char>) { return ++pieces < 3; }));
    EXPECT_EQ(pieces, 3u);
}

TEST(Files, RangesAreExactlyWhatWasAskedFor) {
    TempDir dir;
    std::string bytes;
    // Multiples of 7 cut to a byte repeat only after 256 steps, so a range read a few bytes off
    // would not match.
    for (int i = 0; i < 100'000; ++i) bytes.push_back(static_cast<char>(i * 7));
    ASSERT_TRUE(write_file(dir / "f", bytes));
    EXPECT_EQ(read_file_range(dir / "f", 70'001, 20'000).value(), bytes.substr(70'001, 20'000));
    EXPECT_EQ(read_file_range(dir / "f", 99'999, 1).value(), bytes.substr(99'999));
    EXPECT_EQ(read_file_range(dir / "f", 5, 0).value(), "");
    EXPECT_FALSE(read_file_range(dir / "f", 90'000, 10'001));  // past the end
    EXPECT_FALSE(read_file_range(dir / "f", 200'000, 1));
    EXPECT_FALSE(read_file_range(dir / "none", 0, 1));
}

// A file whose parts arrive out of order, from several threads at once.
TEST(Files, WritesAtOffsetsLandInPlace) {
    TempDir dir;
    std::string want(300'000, '\0');
    // The period of 23 does not divide 100,000, so the three parts start on different letters, a,
    // t and p, and swapped parts would show.
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>('a' + i % 23);
    want.replace(0, 4,
                 "\x7f"
                 "ELF");
    auto file = NewFile::create(dir / "f");
    ASSERT_TRUE(file);
    std::vector<std::thread> writers;
    // Testing before the decrement gives 2, 1, 0 with an unsigned counter. This orders the
    // starting of the threads, not the writes, which may land in any order.
    for (std::size_t part = 3; part-- > 0;)  // the start last: it decides whether the file is a program
        writers.emplace_back([&, part] {
            const std::size_t at = part * 100'000;
            EXPECT_TRUE(file->write_at(at, std::span<const char>(want.data() + at, 100'000)));
        });
    for (std::thread& t : writers) t.join();
    ASSERT_TRUE(file->close());
    EXPECT_EQ(read_file(dir / "f").value(), want);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    // create cannot know the content, so the execute bit has to follow from the ELF bytes written
    // at offset 0.
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);

    // Opened again, a file is written where asked, past its end too, and keeps the rest.
    auto again = NewFile::open_existing(dir / "f");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->write_at(10, std::string_view("XY")));
    // The file ends at 300,000, so this leaves a gap of four bytes, which reads as zeros; the new
    // size is 300,005.
    ASSERT_TRUE(again->write_at(300'004, std::string_view("Z")));
    ASSERT_TRUE(again->close());
    want.replace(10, 2, "XY");
    want += std::string(4, '\0') + "Z";
    EXPECT_EQ(read_file(dir / "f").value(), want);

    // Never through a link, and never a file that is not there.
    ASSERT_TRUE(write_file(dir / "elsewhere", "keep"));
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
    // The target exists and could be opened, so only the link itself can be the reason for the
    // refusal.
    EXPECT_FALSE(NewFile::open_existing(dir / "link"));
    EXPECT_FALSE(NewFile::open_existing(dir / "none"));
    EXPECT_EQ(read_file(dir / "elsewhere").value(), "keep");
}

TEST(Files, NewFilesAreFlushedTogether) {
    TempDir dir;
    std::vector<Path> files{dir / "a", dir / "b"};
    for (const Path& f : files) ASSERT_TRUE(write_file(f, "x"));
    EXPECT_TRUE(flush_new_files(dir.path(), files));
    EXPECT_TRUE(flush_new_files(dir.path(), {}));
    // The files themselves still exist in dir, so the failure comes from the folder, and the text
    // names the folder.
    EXPECT_EQ(flush_new_files(dir / "gone", files).error(),
              (dir / "gone").string() + ": " + os_error_text(ENOENT));
}

TEST(Folders, CreateListMoveAndRemove) {
    TempDir dir;
    ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c"));
    ASSERT_TRUE(create_dirs(dir / "a" / "b"));  // already there
    ASSERT_TRUE(write_file(dir / "a" / "b" / "c" / "f", "x"));
    ASSERT_TRUE(write_file(dir / "plain", "x"));
    ASSERT_TRUE(write_file(dir / "bad\xff"
                                 "name",
                           "x"));

    auto names = list_dir(dir.path());
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    // The byte ff is no UTF-8 and is listed as U+FFFD, so such a listed name no longer opens the
    // file.
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "bad\xef\xbf\xbdname", "plain"}));

    EXPECT_FALSE(remove_tree(dir / "plain"));  // only folders
    EXPECT_TRUE(platform::exists(dir / "plain"));
    ASSERT_TRUE(remove_tree(dir / "a"));
    EXPECT_FALSE(platform::exists(dir / "a"));
    EXPECT_FALSE(list_dir(dir / "a"));

    ASSERT_TRUE(write_file(dir / "target", "old"));
    ASSERT_TRUE(move_over(dir / "plain", dir / "target"));
    EXPECT_EQ(*read_file(dir / "target"), "x");
    EXPECT_FALSE(platform::exists(dir / "plain"));
    EXPECT_FALSE(move_over(dir / "plain", dir / "target"));
    ASSERT_TRUE(remove_file(dir / "target"));
    EXPECT_FALSE(remove_file(dir / "target"));
}

TEST(Folders, SameEntryIsTheFileSystemsIdentity) {
    TempDir dir;
    ASSERT_TRUE(create_dirs(dir / "A"));
    ASSERT_TRUE(create_dirs(dir / "b"));
    ASSERT_TRUE(write_file(dir / "A" / "f", "x"));
    std::filesystem::create_directory_symlink(dir / "A", dir / "link");
    EXPECT_TRUE(same_entry(dir / "A", dir / "A"));
    EXPECT_TRUE(same_entry(dir / "A", dir / "link"));
    EXPECT_TRUE(same_entry(dir / "A" / "f", dir / "b" / ".." / "A" / "f"));
    EXPECT_FALSE(same_entry(dir / "A", dir / "b"));
    EXPECT_FALSE(same_entry(dir / "A", dir / "missing"));
    EXPECT_FALSE(same_entry(dir / "missing", dir / "missing"));
    // Where letter case counts, these are two names of nothing and of something.
    EXPECT_EQ(same_entry(dir / "A", dir / "a"), platform::exists(dir / "a"));
}

TEST(Processes, StartsInTheGivenFolderWithoutWaitingOrLeavingAZombie) {
    TempDir dir;
    ASSERT_TRUE(create_dirs(dir / "work"));
    Path script = dir / "record.sh";
    // The sleep keeps the program alive well after start_process should have returned. The line it
    // then writes holds the argument count and its working folder.
    ASSERT_TRUE(write_file(script, "#!/bin/sh\nsleep 0.2\necho \"$# $(pwd)\" > \"$1\"\n"));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_process(script, {(dir / "out").string()}, dir / "work"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_EQ(wait_for_file(dir / "out"), "1 " + (dir / "work").string() + "\n");
    // A result of -1 means there are no children at all. A running child would give 0 and a
    // finished, unreaped one its process id.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours is left to reap
}

// A loopback TCP connection held while a program is started, as the launcher
// holds the run's connections when it starts the new launcher: the listening
// socket and both ends, none of them close-on-exec (libcurl's are not).
struct OpenConnection {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    int server = -1;
    OpenConnection() {
        // The port stays 0, so the system picks a free one, and getsockname writes it into address
        // for connect to use.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* any = reinterpret_cast<sockaddr*>(&address);
        if (::bind(listener, any, sizeof address) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, any, &length) != 0 || ::connect(client, any, sizeof address) != 0)
            return;
        // The connection was already completed into the listen queue, so one thread can serve both
        // ends without blocking.
        server = ::accept(listener, nullptr, nullptr);
    }
    ~OpenConnection() {
        for (int fd : {listener, client, server})
            if (fd >= 0) ::close(fd);
    }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
};

TEST(Processes, TheProgramGetsNoDescriptorOfOursButTheStandardOnes) {
    TempDir dir;
    OpenConnection connection;
    ASSERT_GE(connection.server, 0) << "no loopback connection: " << last_os_error_text();
    // A file opened without O_CLOEXEC too.
    ASSERT_TRUE(write_file(dir / "held", "x"));
    const int held = ::open((dir / "held").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // Each of the shell's descriptors and what it is; $(...) runs in a copy of
    // the shell, so /proc/$$ is still the started program.
    Path script = dir / "list.sh";
    // The list is built under another name and then renamed. wait_for_file accepts text ending in
    // a newline, so it could otherwise take the first few lines for the whole list.
    ASSERT_TRUE(write_file(script,
                           "#!/bin/sh\nfor fd in /proc/$$/fd/*; do echo \"${fd##*/} $(readlink \"$fd\")\"; "
                           "done > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n"));
    // held and the three sockets are all open at this moment, which is what the test needs; held
    // is closed only afterwards.
    auto started = start_process(script, {(dir / "fds").string()}, std::nullopt);
    ::close(held);
    ASSERT_TRUE(started) << started.error();
    const std::string fds = wait_for_file(dir / "fds");
    ASSERT_NE(fds, "<nothing>");
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find((dir / "held").string()), std::string::npos) << fds;
}

TEST(Processes, AFileThatIsNotAProgramFailsWithTheSystemText) {
    TempDir dir;
    // write_file sets no execute bit for such content, so the chmod adds it; otherwise the error
    // would be about permission and not about the format.
    ASSERT_TRUE(write_file(dir / "quenwold.exe", "not a program"));
    ::chmod((dir / "quenwold.exe").c_str(), 0755);
    auto r = start_process(dir / "quenwold.exe", {}, dir.path());
    ASSERT_FALSE(r);
    // This error arises only when the program is executed, so start_process has to bring it back
    // from there.
    EXPECT_EQ(r.error(), os_error_text(ENOEXEC));
    EXPECT_EQ(start_process(dir / "missing", {}, std::nullopt).error(), os_error_text(ENOENT));
}

TEST(Files, APathWithANulByteNamesNothing) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "victim", "intact"));
    Path cut = dir / std::string("victim\0.part", 12);  // the system call would see "victim"
    EXPECT_EQ(write_file(cut, "x").error(), os_error_text(EINVAL));
    EXPECT_FALSE(read_file(cut));
    EXPECT_FALSE(platform::exists(cut));
    EXPECT_FALSE(remove_file(cut));
    EXPECT_FALSE(move_over(dir / "victim", cut));
    // Cut at the NUL, this would name the folder above dir.
    EXPECT_FALSE(create_dirs(dir / std::string("..\0x", 4) / "a"));
    EXPECT_EQ(*read_file(dir / "victim"), "intact");
}

TEST(Files, LinkOrCopyGivesASecondNameAndNeverWritesThroughOne) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "program", "#!/bin/sh\n"));
    ASSERT_TRUE(link_or_copy(dir / "program", dir / "second"));
    EXPECT_EQ(*read_file(dir / "second"), "#!/bin/sh\n");
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((dir / "program").c_str(), &a), 0);
    ASSERT_EQ(::stat((dir / "second").c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode);

    // The first name can be replaced by a rename while the second keeps the old bytes.
    ASSERT_TRUE(write_file(dir / "fresh", "new"));
    ASSERT_TRUE(move_over(dir / "fresh", dir / "program"));
    EXPECT_EQ(*read_file(dir / "second"), "#!/bin/sh\n");

    std::filesystem::create_symlink(dir / "elsewhere", dir / "planted");
    // The link dangles, so opening it for creation would make elsewhere; the name itself must
    // count as taken.
    EXPECT_EQ(link_or_copy(dir / "program", dir / "planted").error(), os_error_text(EEXIST));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
    EXPECT_EQ(link_or_copy(dir / "missing", dir / "third").error(), os_error_text(ENOENT));
    EXPECT_TRUE(can_replace_running_program());
}

TEST(FileLocks, ASecondHolderWaitsUntilTheFirstLetsGo) {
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
    sleep_ms(300);
    EXPECT_FALSE(second_has_it) << "two holders at once";
    EXPECT_TRUE(second_waited) << "a wait for a held lock not told before it began";
    { auto released = std::move(*first); }
    // The block above moves the lock into a local that ends at once, which releases it while first
    // is still in scope. Without that, this join would never return.
    second.join();
    EXPECT_TRUE(second_has_it);
    EXPECT_EQ(*read_file(dir / "x.lock"), "") << "a lock file is never written";

    // Nothing is created through a link planted at the name.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "planted.lock");
    EXPECT_FALSE(FileLock::acquire(dir / "planted.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
    EXPECT_FALSE(FileLock::acquire(dir / "no" / "folder.lock"));
}

TEST(FileLocks, AKilledHolderReleasesIt) {
    TempDir dir;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child never goes back into the test framework: it waits here until killed. SIGKILL
        // runs no destructors, so its lock is released by the system and its copy of dir removes
        // nothing.
        auto lock = FileLock::acquire(dir / "x.lock");
        ::pause();
        ::_exit(0);
    }
    // Until the child holds it, we may get it first; wait for the file.
    for (int i = 0; i < 500 && !platform::exists(dir / "x.lock"); ++i) sleep_ms(10);
    sleep_ms(100);
    ::kill(child, SIGKILL);
    // Reaping the child makes sure it is gone before the lock is tried, and leaves no child for
    // the waitpid check in the process test.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(FileLock::acquire(dir / "x.lock"));
}

TEST(SharedFiles, OpenTruncatesAndWritesGoStraightThrough) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "log", "previous run"));
    auto f = SharedFile::open_truncated(dir / "log");
    ASSERT_TRUE(f);
    EXPECT_EQ(*read_file(dir / "log"), "");
    ASSERT_TRUE(f->write_all("one\n"));
    // Read while f is still open, so write_all may keep nothing back in a buffer.
    EXPECT_EQ(*read_file(dir / "log"), "one\n");
    EXPECT_FALSE(SharedFile::open_truncated(dir / "no" / "log"));
}

TEST(Environment, SetAndUnset) {
    set_env("QUENWOLD_PLATFORM_TEST", "");
    EXPECT_EQ(env("QUENWOLD_PLATFORM_TEST"), "");
    set_env("QUENWOLD_PLATFORM_TEST", std::nullopt);
    EXPECT_EQ(env("QUENWOLD_PLATFORM_TEST"), std::nullopt);
    EXPECT_TRUE(executable_path().has_value());
    EXPECT_TRUE(executable_path()->is_absolute());
}

}  // namespace
}  // namespace quenwold::platform
