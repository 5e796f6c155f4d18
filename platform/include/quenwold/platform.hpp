#pragma once
// The operating-system boundary. Everything above this header is portable;
// posix.cpp and win32.cpp are its two backends.
//
// Paths are std::filesystem::path. Text that crosses this boundary (paths shown
// to people, environment values, error texts) is UTF-8.
// Every failure is one line of text built by os_error_text: the system's
// message, then " (os error N)".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenwold/expected.hpp"

namespace quenwold::platform {

using Path = std::filesystem::path;

// "The system's message (os error N)" for an OS error number
// (errno on POSIX, GetLastError() on Windows).
std::string os_error_text(int code);
// The same for the calling thread's last OS error.
std::string last_os_error_text();

// Text from bytes, each maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_utf8(std::string_view bytes);

// A path in the platform's usual notation, as UTF-8 (backslashes on Windows).
std::string display(const Path& p);
// A path from UTF-8 text; '/' separators are kept as given.
Path path_from_utf8(std::string_view utf8);

// The full path of the running executable, or nothing when the OS cannot tell.
std::optional<Path> executable_path();

// The value of an environment variable, or nothing when it is unset.
// A variable set to the empty string gives an empty value.
std::optional<std::string> env(const char* name);

// Sets (or, given nothing, removes) an environment variable of this process.
void set_env(const char* name, const std::optional<std::string>& value);

// The per-user, non-roaming application data folder, or nothing.
std::optional<Path> local_app_data();

// Whole files. read_file fails on folders too.
Expected<std::string, std::string> read_file(const Path& p);
// Creates or truncates. A file whose bytes begin like a program (ELF magic or
// "#!") is created runnable on POSIX.
Expected<void, std::string> write_file(const Path& p, std::string_view bytes);
// Creates a new file and fails when anything already exists at the path, so
// nothing is ever replaced. An owner_only file can be read and written by its
// owner alone (mode 0600 on POSIX), from the moment it exists. A file whose
// writing fails is removed again.
Expected<void, std::string> create_file_exclusive(const Path& p, std::string_view bytes, bool owner_only);
// Calls on_piece with successive pieces of the file, so huge files never sit
// in memory whole. Pieces are at most piece_size bytes.
Expected<void, std::string> read_file_pieces(const Path& p, std::size_t piece_size,
                                             const std::function<void(std::span<const char>)>& on_piece);
// The same, stopping early (and succeeding) once on_piece returns false.
Expected<void, std::string> read_file_pieces_while(
    const Path& p, std::size_t piece_size, const std::function<bool(std::span<const char>)>& on_piece);

// A folder held open while many files under it are read: each is found
// from it (openat on POSIX) instead of from the root again.
class OpenFolder {
public:
    OpenFolder(OpenFolder&&) noexcept;
    OpenFolder& operator=(OpenFolder&&) noexcept;
    ~OpenFolder();

    static Expected<OpenFolder, std::string> open(const Path& p);
    // read_file_pieces_while for the file at `relative` (UTF-8, '/' between
    // names) under the folder, read through `buffer`: pieces are at most its size.
    Expected<void, std::string> read_pieces_while(
        std::string_view relative, std::span<char> buffer,
        const std::function<bool(std::span<const char>)>& on_piece) const;

private:
    struct Handle;
    explicit OpenFolder(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> handle_;
};

// Exactly `size` bytes from `offset` on; fails when the file holds fewer.
Expected<std::string, std::string> read_file_range(const Path& p, std::uint64_t offset, std::size_t size);

// A file written piece by piece: created new where nothing stood, or an
// existing regular file continued at its end or written where write_at puts
// its bytes; either way never written through a link someone placed at its name.
class NewFile {
public:
    NewFile(NewFile&&) noexcept;
    NewFile& operator=(NewFile&&) noexcept;
    ~NewFile();  // closes without reporting; the file stays

    // Fails when anything, a link included, exists at the path.
    static Expected<NewFile, std::string> create(const Path& p);
    // Fails unless a regular file (not a link) is at the path.
    static Expected<NewFile, std::string> append_to(const Path& p);
    // The same, for write_at only: nothing it holds moves.
    static Expected<NewFile, std::string> open_existing(const Path& p);

    Expected<void, std::string> write_all(std::span<const char> bytes);
    // Puts bytes at an offset, past the end too (what lies between reads as
    // zeros). Calls from several threads at once may share the file. Not for
    // a file opened by append_to.
    Expected<void, std::string> write_at(std::uint64_t offset, std::span<const char> bytes);
    // Puts what was written so far on the disk, for a file that is relied on
    // before anything else could bring it back.
    Expected<void, std::string> flush();
    // Reports what the system says on closing. A file whose bytes begin like a
    // program (ELF magic or "#!") is made runnable on POSIX.
    Expected<void, std::string> close();

private:
    struct Handle;
    explicit NewFile(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> handle_;
};

// Copies a file to a path where nothing may stand, with the fastest copy the
// system has (copy_file_range, which may share the blocks copy-on-write, or
// CopyFileExW); never a link. A copy that fails part-way is removed.
Expected<void, std::string> copy_to_new_file(const Path& from, const Path& to);

// Removes whatever stands at the path unless it is a regular file: a link
// itself (never what it points to), a folder with everything in it. Nothing
// there, or a regular file, is left as it is.
Expected<void, std::string> remove_unless_regular_file(const Path& p);

// The bytes the calling user may still write on the volume of the path.
Expected<std::uint64_t, std::string> free_space(const Path& p);

// Makes the entries of a folder, a rename into it included, survive a power
// cut. Nothing to do where the file system journals them itself (Windows).
Expected<void, std::string> flush_folder(const Path& p);

// What tells one version of a file from another without reading it.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since 1970-01-01 UTC, to the system's resolution
    // The change time (ctime; ChangeTime on Windows), the same way: every write,
    // rename or setting of the modification time moves it, and no ordinary
    // tool sets it back.
    std::int64_t changed = 0;
    std::string identity;  // the volume and the file's number on it, as text
    bool operator==(const FileStamp&) const = default;
};
// The stamp of a regular file, links followed as reading follows them;
// fails on anything else.
Expected<FileStamp, std::string> file_stamp(const Path& p);
// Puts the data of a file that is already there on the disk.
Expected<void, std::string> flush_file(const Path& p);
// Puts files written without a flush of their own on the disk, with the
// renames into the folder that hold them, all in one go instead of one flush
// each: one syncfs of the folder's file system (Linux), or each file flushed,
// several at a time (Windows, whose file system journals the renames itself).
// The error names the folder or the file: "{path}: {system text}".
Expected<void, std::string> flush_new_files(const Path& folder, const std::vector<Path>& files);

// Creates a folder and its missing parents; an existing folder is fine.
Expected<void, std::string> create_dirs(const Path& p);
// The names of a folder's entries, in the order the system lists them; a name
// that is not valid Unicode has those parts replaced by U+FFFD.
Expected<std::vector<std::string>, std::string> list_dir(const Path& p);
// Whether the entry's attributes can be read (it exists and is reachable).
bool exists(const Path& p);
Expected<void, std::string> remove_file(const Path& p);
// A folder with everything inside it. Fails on a plain file.
Expected<void, std::string> remove_tree(const Path& p);
// Whether two paths reach one file or folder as the file system tells (links
// followed), whatever their spelling: on Windows "game\A" and "game\a" do.
// False when either cannot be reached.
bool same_entry(const Path& a, const Path& b);
// Renames from onto to, replacing an existing to in one step.
Expected<void, std::string> move_over(const Path& from, const Path& to);

// Whether a running program's file can be replaced under its name by one
// rename over it (POSIX). Where it cannot (Windows refuses to overwrite it),
// it must be moved aside first, and for a moment its name holds no file.
bool can_replace_running_program();

// The system this build runs on, as a release names it: "windows-x64" or
// "linux-x64" (anything else for a build on a system no release is made for).
std::string_view platform_name();

// Makes `to` a second name of the file at `from` (a hard link), or a copy of
// it where the file system has no such links. Fails when anything exists at
// `to`, so nothing is written through a link placed there.
Expected<void, std::string> link_or_copy(const Path& from, const Path& to);

// An exclusive lock on a file, held until it is destroyed or its process ends
// in whatever way. The file is created when missing, never written.
class FileLock {
public:
    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();

    // Waits as long as another holder (in this or another process) has it;
    // before_waiting is called first when it has to wait at all.
    static Expected<FileLock, std::string> acquire(const Path& p,
                                                   const std::function<void()>& before_waiting = {});

private:
    struct Handle;
    explicit FileLock(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> handle_;
};

// Starts a program without waiting for it and without keeping a handle.
// No arguments besides args; the working folder is inherited when none is given;
// environment and standard handles are inherited, and no other handle or file
// descriptor of ours (an open connection above all).
Expected<void, std::string> start_process(const Path& program, const std::vector<std::string>& args,
                                          const std::optional<Path>& working_dir);
// Opens a folder in the system's file browser ("explorer" on Windows). Failures are ignored.
void open_in_file_browser(const Path& folder);
// Tells the player of an error that ends the program before it has a window:
// the line on the standard error stream and, on Windows, where a GUI program
// has no such stream to look at, in a message box too (returns once it is
// dismissed, titled title). Failures are ignored.
void show_start_error(std::string_view line, std::string_view title);

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 before that instant.
std::uint64_t unix_time_seconds();
void sleep_ms(unsigned milliseconds);
// Gives the pages of freed memory back to the system: after a large
// short-lived structure, so that they do not stay resident until reused.
void release_free_memory();

// Ends the process at once with this status: no static destructors, no atexit handlers.
[[noreturn]] void exit_process(int status);

// A file opened for the log: created or cut to length 0, and shared so that
// other processes may read, write, rename and delete it while it is open.
// Writes go straight to the OS, with no buffer of ours.
class SharedFile {
public:
    SharedFile(SharedFile&&) noexcept;
    SharedFile& operator=(SharedFile&&) noexcept;
    ~SharedFile();
    // Writes all bytes; false when the OS refused part of them.
    bool write_all(std::string_view bytes);

    static std::optional<SharedFile> open_truncated(const Path& p);

private:
    struct Handle;
    explicit SharedFile(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> handle_;
};

}  // namespace quenwold::platform
