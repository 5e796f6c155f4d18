// POSIX backend of the platform layer (built and tested on Linux).
//
// Stand-ins for what Windows provides:
// - local application data: $XDG_STATE_HOME, else $HOME/.local/state;
// - the running executable: /proc/self/exe;
// - open files may be renamed and deleted anyway, which is all the log needs;
// - "explorer": xdg-open with the folder as its one argument;
// - a started process is reaped by a short-lived intermediate child, so no
//   zombie is left and no handle kept.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "quenwold/fault_injection.hpp"
#include "quenwold/platform.hpp"

// Carries out the platform layer's file, folder, lock, process and time operations with POSIX and
// Linux system calls. A typical path function turns away names holding a NUL byte, opens a
// close-on-exec descriptor, repeats calls that a signal interrupted, and turns errno into one line
// of text where the failure happens. Where a test may inject a fault, the question comes before
// the real call, and a fault then takes the same error path as a refusal by the system. Whole-file
// reading is built on the piecewise reader, and linking falls back on copying, so a change to
// either lower function reaches its callers too.
extern char** environ;

namespace quenwold::platform {
namespace {

// Owns one descriptor and closes it on every way out of a function. Copying is deleted because two
// owners would close the same number twice, the second time perhaps hitting a file opened since.
// To hand the descriptor on, or after closing it by hand, set fd to -1.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads errno at the moment of the call, so nothing that could change errno may run between the
// failed system call and this.
Unexpected<std::string> last_error() { return unexpected(last_os_error_text()); }

// A NUL byte would cut the path short inside the system call, so that it named
// another file (a release path "a/..\0x" would name "a/.."). Such a path names nothing.
bool has_nul(const Path& p) { return p.native().find('\0') != std::string::npos; }
Unexpected<std::string> not_a_name() { return unexpected(os_error_text(EINVAL)); }

// Whether a test has this operation fail; errno then says how.
bool faulted(FaultOperation op) {
    // Leaving the code in errno lets callers write `faulted(op) || call() != 0` and build the
    // error the same way for both. The short circuit also means that the real operation is not
    // done when a fault is injected.
    const int e = injected_fault(op);
    if (e != 0) errno = e;
    return e != 0;
}

// Four bytes are enough to decide, and shorter input simply does not match. The ELF literal is in
// two parts because E is a hexadecimal digit, which the \x7f escape would otherwise swallow.
bool looks_runnable(std::string_view bytes) {
    return bytes.starts_with(
               "\x7f"
               "ELF") ||
           bytes.starts_with("#!");
}

}  // namespace

// For example, ENOENT (2) gives "No such file or directory (os error 2)" in the C locale.
std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

// A POSIX path is a string of bytes already, so here and in path_from_utf8 they pass through
// without conversion.
std::string display(const Path& p) { return p.string(); }

Path path_from_utf8(std::string_view utf8) { return Path(std::string(utf8)); }

std::optional<Path> executable_path() {
    std::error_code ec;
    // The link is read, not followed, so the result is the name the kernel holds for the running
    // file.
    Path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    // Once another file has been renamed over ours, Linux reports the name
    // with " (deleted)" after it; the name is what counts, not our old file.
    constexpr std::string_view deleted = " (deleted)";
    // The suffix is cut only when nothing stands at the full text: "/opt/app/run (deleted)"
    // becomes "/opt/app/run", while a program whose real name ends that way keeps it.
    if (std::string text = p.string(); text.ends_with(deleted) && !platform::exists(p)) {
        text.resize(text.size() - deleted.size());
        return Path(text);
    }
    return p;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied at once, since a later setenv or unsetenv may invalidate the pointer getenv returned.
    return std::string(v);
}

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

std::optional<Path> local_app_data() {
    // An empty variable counts as unset here, although env reports it as an empty value; otherwise
    // the result would be an empty or relative path. With only HOME=/home/u set, the answer is
    // /home/u/.local/state.
    if (auto state = env("XDG_STATE_HOME"); state && !state->empty()) return Path(*state);
    if (auto home = env("HOME"); home && !home->empty()) return Path(*home) / ".local" / "state";
    return std::nullopt;
}

Expected<std::string, std::string> read_file(const Path& p) {
    std::string out;
    // Sized at once, so that a large file is not copied again each time the text grows.
    struct stat st {};
    // Only a hint: a failed stat is not reported here, because read_file_pieces meets the same
    // problem and reports it. Sizes above 1 GiB (1 << 30) are not reserved ahead, and such a file
    // is still read in full while the string grows.
    if (!has_nul(p) && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) <= (std::uint64_t{1} << 30))
        out.reserve(static_cast<std::size_t>(st.st_size));
    // Pieces are at most 65536 bytes, so a file of 200000 bytes normally arrives as three full
    // pieces and one of 3392.
    auto r = read_file_pieces(p, 1 << 16,
                              [&](std::span<const char> piece) { out.append(piece.data(), piece.size()); });
    if (!r) return unexpected(r.error());
    return out;
}

Expected<void, std::string> read_file_pieces(const Path& p, std::size_t piece_size,
                                             const std::function<void(std::span<const char>)>& on_piece) {
    return read_file_pieces_while(p, piece_size, [&](std::span<const char> piece) {
        on_piece(piece);
        return true;
    });
}

Expected<void, std::string> read_file_pieces_while(
    const Path& p, std::size_t piece_size, const std::function<bool(std::span<const char>)>& on_piece) {
    if (has_nul(p)) return not_a_name();
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return last_error();
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return last_error();
    // open accepts a folder for reading, so it is refused here by name before a buffer is
    // allocated.
    if (S_ISDIR(st.st_mode)) return unexpected(os_error_text(EISDIR));
    std::unique_ptr<char[]> buffer(new char[piece_size]);
    for (;;) {
        // A read may return less than piece_size before the end of the file; only 0 means the end.
        // Callers must therefore not take a short piece for the last one.
        ssize_t n = ::read(f.fd, buffer.get(), piece_size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // The piece points into the buffer that the next read overwrites, so on_piece has to copy
        // what it wants to keep. At the end of the file on_piece is not called, so an empty file
        // succeeds without a single call.
        if (n == 0 || !on_piece({buffer.get(), static_cast<std::size_t>(n)})) return {};
    }
}

struct OpenFolder::Handle {
    explicit Handle(int fd) : folder(fd) {}
    Fd folder;
};

OpenFolder::OpenFolder(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
OpenFolder::OpenFolder(OpenFolder&&) noexcept = default;
OpenFolder& OpenFolder::operator=(OpenFolder&&) noexcept = default;
OpenFolder::~OpenFolder() = default;

Expected<OpenFolder, std::string> OpenFolder::open(const Path& p) {
    if (has_nul(p)) return not_a_name();
    Fd f(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd < 0) return last_error();
    auto handle = std::make_unique<Handle>(f.fd);
    // The handle owns the descriptor from here on; without this, f would close it on return and
    // leave the OpenFolder with a dead number.
    f.fd = -1;
    return OpenFolder(std::move(handle));
}

Expected<void, std::string> OpenFolder::read_pieces_while(
    std::string_view relative, std::span<char> buffer,
    const std::function<bool(std::span<const char>)>& on_piece) const {
    // An empty buffer is refused because a read of 0 bytes returns 0, which the loop below would
    // take for the end of the file.
    if (relative.find('\0') != std::string_view::npos || buffer.empty()) return not_a_name();
    // Made a C string on the stack: this runs for every file of a release.
    char short_name[512];
    std::string long_name;
    const char* name = short_name;
    // One byte is left for the terminator: a name of 511 bytes still fits the array, one of 512
    // goes to the heap string.
    if (relative.size() < sizeof short_name) {
        std::memcpy(short_name, relative.data(), relative.size());
        short_name[relative.size()] = '\0';
    } else {
        long_name.assign(relative);
        name = long_name.c_str();
    }
    // The name is resolved from the held descriptor, so the folder is still found after it has
    // been renamed.
    Fd f(::openat(handle_->folder.fd, name, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return last_error();
    for (;;) {
        // A folder opens, and fails here.
        ssize_t n = ::read(f.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0 || !on_piece({buffer.data(), static_cast<std::size_t>(n)})) return {};
    }
}

Expected<std::string, std::string> read_file_range(const Path& p, std::uint64_t offset, std::size_t size) {
    if (has_nul(p)) return not_a_name();
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return last_error();
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        // pread takes its position as an argument, so a short read just moves the start: for 10
        // bytes at offset 100, a first read of 4 is followed by one of 6 at 104. With size 0 the
        // loop does not run and the result is empty, wherever offset lies.
        ssize_t n = ::pread(f.fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return unexpected(std::string("the file ends before the bytes asked for"));
        done += static_cast<std::size_t>(n);
    }
    return out;
}

Expected<void, std::string> write_file(const Path& p, std::string_view bytes) {
    if (has_nul(p)) return not_a_name();
    // The mode counts only when open creates the file, and the umask is taken off it; an existing
    // file keeps the mode it has.
    mode_t mode = looks_runnable(bytes) ? 0755 : 0644;
    Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (f.fd < 0) return last_error();
    // Asked after the open, so an injected fault leaves the file created or cut to nothing, as a
    // full disk would. Unlike create_file_exclusive, this function does not remove a file whose
    // writing failed.
    if (faulted(FaultOperation::write)) return last_error();
    while (!bytes.empty()) {
        ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand because some file systems report a failed write only here. Linux gives the
    // descriptor back even when close fails, so fd becomes -1 on both paths and the destructor
    // does not close it again.
    if (::close(f.fd) != 0) {
        f.fd = -1;
        return last_error();
    }
    f.fd = -1;
    return {};
}

Expected<void, std::string> create_file_exclusive(const Path& p, std::string_view bytes, bool owner_only) {
    if (has_nul(p)) return not_a_name();
    // O_EXCL also refuses a symbolic link at the path, dangling or not.
    Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0644));
    if (f.fd < 0) return last_error();
    // Used only once the file is known to be ours, so a file that made O_EXCL fail is not
    // unlinked. errno is saved first because close and unlink may overwrite it.
    auto failed = [&] {
        int e = errno;
        ::close(f.fd);
        f.fd = -1;
        ::unlink(p.c_str());
        return unexpected(os_error_text(e));
    };
    // The umask may only have taken bits away; an owner who cannot even read
    // the file is of no use, so the owner's bits are put back.
    if (owner_only && ::fchmod(f.fd, 0600) != 0) return failed();
    if (faulted(FaultOperation::write)) return failed();
    while (!bytes.empty()) {
        ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The bytes are on the disk before success is reported. The file's entry in its folder is a
    // separate matter, for which a caller can use flush_folder.
    if (faulted(FaultOperation::flush) || ::fsync(f.fd) != 0) return failed();
    int closed = ::close(f.fd);
    f.fd = -1;
    if (closed != 0) {
        int e = errno;
        ::unlink(p.c_str());
        return unexpected(os_error_text(e));
    }
    return {};
}

// Closes the descriptor unless NewFile::close has already taken it, and does not delete the file,
// so dropping a half-written NewFile leaves what was written so far.
struct NewFile::Handle {
    explicit Handle(int f) : fd(f) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    std::string head;  // the first bytes, to tell a program
};

NewFile::NewFile(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
NewFile::NewFile(NewFile&&) noexcept = default;
NewFile& NewFile::operator=(NewFile&&) noexcept = default;
NewFile::~NewFile() = default;

Expected<NewFile, std::string> NewFile::create(const Path& p) {
    if (has_nul(p)) return not_a_name();
    // O_EXCL refuses a symbolic link at the path, dangling or not.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
    return NewFile(std::make_unique<Handle>(fd));
}

namespace {

// A regular file opened for writing, never through a link, and its first
// bytes, which decide whether it is a program.
Expected<std::pair<int, std::string>, std::string> open_regular(const Path& p, int flags) {
    if (has_nul(p)) return not_a_name();
    Fd f(::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) return last_error();
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return unexpected(os_error_text(EINVAL));
    char head[4];
    ssize_t n = ::pread(f.fd, head, sizeof head, 0);
    std::string first = n > 0 ? std::string(head, static_cast<std::size_t>(n)) : std::string();
    // The exchange moves ownership to the caller; on the earlier returns f closes the descriptor
    // itself.
    return std::pair{std::exchange(f.fd, -1), std::move(first)};
}

}  // namespace

Expected<NewFile, std::string> NewFile::append_to(const Path& p) {
    auto opened = open_regular(p, O_WRONLY | O_APPEND);
    if (!opened) return unexpected(std::move(opened).error());
    auto handle = std::make_unique<Handle>(opened->first);
    handle->head = std::move(opened->second);
    return NewFile(std::move(handle));
}

Expected<NewFile, std::string> NewFile::open_existing(const Path& p) {
    auto opened = open_regular(p, O_WRONLY);
    if (!opened) return unexpected(std::move(opened).error());
    auto handle = std::make_unique<Handle>(opened->first);
    handle->head = std::move(opened->second);
    return NewFile(std::move(handle));
}

Expected<void, std::string> NewFile::write_all(std::span<const char> bytes) {
    // The start is gathered over several calls until four bytes are held: on a newly created file,
    // "#" followed by "!/bin/sh" leaves "#!/b", which close recognises as a program.
    if (handle_->head.size() < 4)
        handle_->head.append(bytes.data(), std::min<std::size_t>(bytes.size(), 4 - handle_->head.size()));
    if (faulted(FaultOperation::write)) return last_error();
    while (!bytes.empty()) {
        ssize_t n = ::write(handle_->fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Expected<void, std::string> NewFile::write_at(std::uint64_t offset, std::span<const char> bytes) {
    // Only one write covers the start of a file.
    if (offset == 0) handle_->head.assign(bytes.data(), std::min<std::size_t>(bytes.size(), 4));
    if (faulted(FaultOperation::write)) return last_error();
    while (!bytes.empty()) {
        // pwrite neither uses nor moves the descriptor's shared position, which is what lets
        // several threads write different ranges at once. After a short write, offset and bytes
        // advance together: 3 of 8 bytes written at 100 leaves 5 to write at 103.
        ssize_t n = ::pwrite(handle_->fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Expected<void, std::string> NewFile::flush() {
    if (faulted(FaultOperation::flush) || ::fsync(handle_->fd) != 0) return last_error();
    return {};
}

Expected<void, std::string> NewFile::close() {
    // Taken out of the handle first, so that the destructor does not close the same number again,
    // whichever way this returns.
    const int fd = std::exchange(handle_->fd, -1);
    // Done at the end because the file was created with 0644, before its first bytes were known.
    // fchmod is not subject to the umask, so the result is exactly 0755.
    if (looks_runnable(handle_->head) && ::fchmod(fd, 0755) != 0) {
        int e = errno;
        ::close(fd);
        return unexpected(os_error_text(e));
    }
    if (::close(fd) != 0) return last_error();
    return {};
}

namespace {

// The bytes of one open file after those of another, in the kernel where it
// can (file systems that share blocks, btrfs and XFS, do so), else read and
// written here. Returns 0 or an errno.
int copy_contents(int in, int out) {
    bool kernel = true;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = -1;
        if (kernel) {
            // Null offsets make the call use and advance both files' own positions. The read and
            // write fallback can therefore take over at any point and carries on where the kernel
            // stopped. Each call asks for up to 1 GiB and may copy less; 0 means the end of the
            // input.
            n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel = false;  // nothing was copied by the call that failed
                continue;
            }
        } else {
            n = ::read(in, buffer, sizeof buffer);
            // write may take only part of the buffer, so the rest is offered again before the next
            // read. EINTR leaves done unchanged and the same bytes are retried.
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno != EINTR) return errno;
                if (w > 0) done += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
    }
}

}  // namespace

Expected<void, std::string> copy_to_new_file(const Path& from, const Path& to) {
    if (has_nul(from) || has_nul(to)) return not_a_name();
    if (faulted(FaultOperation::copy)) return last_error();
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return last_error();
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return last_error();
    // Checked before `to` is created, so a folder or device as the source leaves nothing behind.
    if (!S_ISREG(st.st_mode)) return unexpected(os_error_text(EINVAL));
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (out.fd < 0) return last_error();
    int e = copy_contents(in.fd, out.fd);
    // open took the umask off the mode: a 0755 source under umask 077 is created as 0700, and this
    // makes it 0755. The mask 0777 leaves out the set-user-ID, set-group-ID and sticky bits.
    if (e == 0 && ::fchmod(out.fd, st.st_mode & 0777) != 0) e = errno;
    // Closed even after a failed copy, but its error counts only when there was none before, so
    // the first cause is the one reported.
    if (::close(std::exchange(out.fd, -1)) != 0 && e == 0) e = errno;
    if (e != 0) {
        ::unlink(to.c_str());
        return unexpected(os_error_text(e));
    }
    return {};
}

Expected<void, std::string> remove_unless_regular_file(const Path& p) {
    if (has_nul(p)) return not_a_name();
    struct stat st {};
    // lstat looks at the link itself, so a link to a regular file is not taken for one and is
    // unlinked below, its target untouched.
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return last_error();
    }
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return remove_tree(p);
    if (::unlink(p.c_str()) != 0) return last_error();
    return {};
}

Expected<std::uint64_t, std::string> free_space(const Path& p) {
    if (has_nul(p)) return not_a_name();
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) != 0) return last_error();
    // f_bavail leaves out the blocks reserved for the superuser, and counts in units of f_frsize:
    // 1000 blocks of 4096 bytes are 4096000 bytes.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Expected<void, std::string> flush_folder(const Path& p) {
    if (has_nul(p)) return not_a_name();
    // An empty path, which is what parent_path gives for a bare file name, means the current
    // folder.
    Fd f(::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd < 0) return last_error();
    if (faulted(FaultOperation::flush) || ::fsync(f.fd) != 0) return last_error();
    return {};
}

namespace {

// Far past 2262 the count would overflow; no real stamp gets there.
std::int64_t nanoseconds(const timespec& t) {
    // The limit is 9223372035 seconds, one below the quotient, which leaves room for up to
    // 999999999 nanoseconds on top without passing INT64_MAX.
    constexpr std::int64_t limit = INT64_MAX / 1'000'000'000 - 1;
    const std::int64_t seconds = std::clamp<std::int64_t>(t.tv_sec, -limit, limit);
    return seconds * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

Expected<FileStamp, std::string> file_stamp(const Path& p) {
    if (has_nul(p)) return not_a_name();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return unexpected(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    return FileStamp{
        .size = static_cast<std::uint64_t>(st.st_size),
        .modified = nanoseconds(st.st_mtim),
        .changed = nanoseconds(st.st_ctim),
        .identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
    };
}

Expected<void, std::string> flush_file(const Path& p) {
    if (has_nul(p)) return not_a_name();
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return last_error();
    // Not fsync: an access time that reading moved would cost a journal commit per file.
    if (::fdatasync(f.fd) != 0) return last_error();
    return {};
}

// The files themselves are not opened: syncfs covers the whole file system that holds the folder,
// so they must lie on that one. With no files there is nothing to wait for and the folder is not
// even opened.
Expected<void, std::string> flush_new_files(const Path& folder, const std::vector<Path>& files) {
    if (has_nul(folder)) return not_a_name();
    if (files.empty()) return {};
    auto failed = [&] { return unexpected(display(folder) + ": " + last_os_error_text()); };
    Fd f(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd < 0) return failed();
    // Also reports a write-back that failed earlier on this file system (Linux 5.8 on).
    if (::syncfs(f.fd) != 0) return failed();
    return {};
}

Expected<void, std::string> create_dirs(const Path& p) {
    if (has_nul(p)) return not_a_name();
    if (faulted(FaultOperation::create_dir)) return last_error();
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return unexpected(os_error_text(ec.value()));
    return {};
}

Expected<std::vector<std::string>, std::string> list_dir(const Path& p) {
    if (has_nul(p)) return not_a_name();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p.c_str()), ::closedir);
    if (!dir) return last_error();
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // A replaced name no longer has the bytes on the disk, so it may not open the entry it
        // came from.
        names.push_back(utf8_lossy(name));
    }
    return names;
}

bool exists(const Path& p) {
    if (has_nul(p)) return false;
    struct stat st {};
    // Because of lstat, a dangling link exists here, whereas same_entry follows links and returns
    // false for it.
    return ::lstat(p.c_str(), &st) == 0;
}

Expected<void, std::string> remove_file(const Path& p) {
    if (has_nul(p)) return not_a_name();
    if (::unlink(p.c_str()) != 0) return last_error();
    return {};
}

Expected<void, std::string> remove_tree(const Path& p) {
    if (has_nul(p)) return not_a_name();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return last_error();
    // A link to a folder is refused as well, since lstat reports the link; remove_all in turn
    // removes links inside the tree without entering them.
    if (!S_ISDIR(st.st_mode)) return unexpected(os_error_text(ENOTDIR));
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    if (ec) return unexpected(os_error_text(ec.value()));
    return {};
}

bool same_entry(const Path& a, const Path& b) {
    if (has_nul(a) || has_nul(b)) return false;
    struct stat sa {
    }, sb{};
    // Device and inode number together identify a file, so two hard links to one file also count
    // as the same entry.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

Expected<void, std::string> move_over(const Path& from, const Path& to) {
    if (has_nul(from) || has_nul(to)) return not_a_name();
    // rename works within one file system only; across two it fails with EXDEV, and no copy is
    // attempted here.
    if (faulted(FaultOperation::rename) || ::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

bool can_replace_running_program() { return true; }

std::string_view platform_name() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x64";
#else
    return "unknown";
#endif
}

Expected<void, std::string> link_or_copy(const Path& from, const Path& to) {
    if (has_nul(from) || has_nul(to)) return not_a_name();
    if (faulted(FaultOperation::copy)) return last_error();
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    // These four mean that no link can be made here: not permitted or not supported, too many
    // links on the file already, or two different file systems. Anything else, EEXIST above all,
    // is a real failure. The fallback asks for a copy fault a second time, so it counts as two
    // copy operations in tests.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != EXDEV) return last_error();
    // A file system without hard links (FAT, some network shares): a copy.
    return copy_to_new_file(from, to);
}

// Closing the descriptor is what releases the lock. It is opened close-on-exec, as a started
// program that inherited it would keep the lock held after this process has ended.
struct FileLock::Handle {
    explicit Handle(int f) : fd(f) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { ::close(fd); }
    int fd;
};

FileLock::FileLock(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Expected<FileLock, std::string> FileLock::acquire(const Path& p,
                                                  const std::function<void()>& before_waiting) {
    if (has_nul(p)) return not_a_name();
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // An existing lock file in a folder we may not write to can still be locked.
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    // Owned from here on, so every later return, failures included, closes the descriptor.
    auto handle = std::make_unique<Handle>(fd);
    // flock, not fcntl locks: those would be dropped when any other file
    // descriptor of this process on the same file is closed.
    int taken = ::flock(fd, LOCK_EX | LOCK_NB);
    while (taken != 0 && errno == EINTR) taken = ::flock(fd, LOCK_EX | LOCK_NB);
    // The first try does not block, so that before_waiting runs only when someone else has the
    // lock, and just once. Each acquire opens the file anew and flock belongs to that opening, so
    // a second acquire in the same process waits too, and in the same thread would wait for
    // itself.
    if (taken == 0) return FileLock(std::move(handle));
    if (errno != EWOULDBLOCK) return last_error();
    if (before_waiting) before_waiting();
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return last_error();
    }
    return FileLock(std::move(handle));
}

namespace {

// Every descriptor but the standard streams closes on exec: the run's
// connections (libcurl's sockets are not close-on-exec) and any file open in
// another thread stay with the launcher. Only async-signal-safe calls, as
// between fork and exec; open_max is read before the fork.
void close_on_exec_from_3(long open_max) {
    // The descriptors are marked, not closed: the report pipe must stay usable until exec, in case
    // exec fails and its errno has to be sent.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: each descriptor in turn.
    for (long fd = 3; fd < open_max; ++fd) {
        // A negative result means that this number is not open, and it is passed over.
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

Expected<void, std::string> start_process(const Path& program, const std::vector<std::string>& args,
                                          const std::optional<Path>& working_dir) {
    if (has_nul(program) || (working_dir && has_nul(*working_dir))) return not_a_name();
    // The grandchild runs the program; the child only reports whether exec
    // succeeded (through a close-on-exec pipe) and exits, so it is reaped here
    // at once and the program is adopted by init: no zombie, no handle kept.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return last_error();
    // All strings and arrays are made before the fork, because another thread may hold the
    // allocator's lock at that moment and the child could then wait for it for ever. argv points
    // into argv_text, which must not change after this.
    std::string prog = program.string();
    std::vector<std::string> argv_text{prog};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string dir = working_dir ? working_dir->string() : std::string();
    const long open_max = ::sysconf(_SC_OPEN_MAX);

    pid_t child = ::fork();
    if (child < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return unexpected(os_error_text(e));
    }
    if (child == 0) {
        ::close(report[0]);
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(1);
        }
        // Exits without waiting for the program, so the waitpid in the launcher returns quickly
        // however long the program runs.
        if (grandchild > 0) ::_exit(0);
        ::setsid();
        close_on_exec_from_3(open_max);
        int e = 0;
        // The folder is changed before execve, so a relative program path is looked up from
        // working_dir. execve does not search PATH.
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            e = errno;
        } else {
            ::execve(prog.c_str(), argv.data(), environ);
            e = errno;
        }
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    // The status is not looked at: the pipe tells success from failure, and waitpid is here only
    // to reap the child.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t n;
    do {
        // A successful exec closes the last write end and read returns 0, while a failure delivers
        // a whole int holding the errno. That works only because our own write end was closed
        // above; otherwise this read would wait for ever after a success.
        n = ::read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof e)) return unexpected(os_error_text(e));
    return {};
}

void open_in_file_browser(const Path& folder) {
    (void)start_process("/usr/bin/xdg-open", {folder.string()}, std::nullopt);
}

void show_start_error(std::string_view line, std::string_view) {
    // Written by length, as a string_view need not end in a NUL. The title has no use without a
    // message box.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::uint64_t unix_time_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Without the check, a clock set before 1970 would turn into a huge unsigned number.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void sleep_ms(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void release_free_memory() { (void)::malloc_trim(0); }

// Buffered stdio output is not written out by glibc on this way out, so whatever must be seen has
// to be flushed first, as show_start_error does.
void exit_process(int status) { std::_Exit(status); }

struct SharedFile::Handle {
    explicit Handle(int f) : fd(f) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { ::close(fd); }
    int fd;
};

SharedFile::SharedFile(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
SharedFile::SharedFile(SharedFile&&) noexcept = default;
SharedFile& SharedFile::operator=(SharedFile&&) noexcept = default;
SharedFile::~SharedFile() = default;

std::optional<SharedFile> SharedFile::open_truncated(const Path& p) {
    if (has_nul(p)) return std::nullopt;
    // O_APPEND places every write at the current end, so if another process cuts the file short,
    // later lines follow on from there instead of leaving a gap of zeros.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    return SharedFile(std::make_unique<Handle>(fd));
}

// After a failure, the part already accepted stays in the file. The result is a plain bool, with
// the cause left in errno.
bool SharedFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(handle_->fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace quenwold::platform
