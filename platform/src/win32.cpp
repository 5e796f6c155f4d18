// Win32 backend of the platform layer (cross-built with MinGW-w64, tested under Wine).
//
// Text is UTF-8 inside and UTF-16 at the API. Every path handed to a file call
// goes through long_path(): absolute, backslashes only, "." and ".." resolved
// by us, and the \\?\ prefix, so Win32 never reinterprets a component: CON,
// NUL, "name." or "name " and "..." are plain file names, and a path longer
// than MAX_PATH still works.

// clang-format off
#include <windows.h>
// windows.h first: the others need its types
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "quenwold/fault_injection.hpp"
#include "quenwold/platform.hpp"

namespace quenwold::platform {
namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle own(HANDLE h) { return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

struct FindCloser {
    void operator()(HANDLE h) const { ::FindClose(h); }
};
using UniqueFind = std::unique_ptr<void, FindCloser>;

// Empty on failure, with the reason in GetLastError().
UniqueFind find_first(const std::wstring& dir, WIN32_FIND_DATAW& found) {
    std::wstring pattern = dir + (dir.ends_with(L'\\') ? L"*" : L"\\*");
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
    return UniqueFind(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

Unexpected<std::string> error_of(DWORD code) { return unexpected(os_error_text(static_cast<int>(code))); }
Unexpected<std::string> last_error() { return error_of(::GetLastError()); }

// A NUL would cut the path short inside the system call, so that it named
// another file ("victim\0.part" would name "victim"). Such a path names nothing.
bool has_nul(const Path& p) { return p.native().find(L'\0') != std::wstring::npos; }
Unexpected<std::string> not_a_name() { return error_of(ERROR_INVALID_NAME); }

// Whether a test has this operation fail; GetLastError() then says how.
bool faulted(FaultOperation op) {
    const int e = injected_fault(op);
    if (e != 0) ::SetLastError(static_cast<DWORD>(e));
    return e != 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. Done here rather than
// by WideCharToMultiByte so the result does not depend on the system's version.
std::string narrow(std::wstring_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(in[i]);
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < in.size()) {
            std::uint32_t low = static_cast<std::uint16_t>(in[i + 1]);
            if (low >= 0xdc00 && low <= 0xdfff) {
                append_utf8(out, 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));
                ++i;
                continue;
            }
        }
        append_utf8(out, c >= 0xd800 && c <= 0xdfff ? 0xfffd : c);
    }
    return out;
}

// UTF-8 to UTF-16; invalid sequences become U+FFFD as utf8_lossy replaces them.
std::wstring widen(std::string_view text) {
    std::string repaired;
    if (!is_utf8(text)) repaired = utf8_lossy(text);
    std::string_view in = repaired.empty() ? text : std::string_view(repaired);
    std::wstring out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 0x2;
        std::uint32_t cp = 0xfffd;
        if (ok) {
            cp = len == 1 ? c : c & (0x7f >> len);
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3f);
            static constexpr std::uint32_t min_of_len[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min_of_len[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        }
        if (!ok) {
            cp = 0xfffd;
            len = 1;
        }
        if (cp >= 0x10000) {
            out += static_cast<wchar_t>(0xd800 + ((cp - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += len;
    }
    return out;
}

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

std::wstring with_backslashes(std::wstring s) {
    for (auto& c : s)
        if (c == L'/') c = L'\\';
    return s;
}

std::wstring current_dir() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
        if (n == 0) return L".";
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n);  // n is the size needed, terminator included
    }
}

// Length of the root part of an absolute path ("C:\", "\\server\share\",
// "\\?\C:\", "\\?\UNC\server\share\"), or 0 when there is none.
std::size_t root_length(std::wstring_view p) {
    auto drive_root = [&](std::size_t at) -> std::size_t {
        if (p.size() >= at + 2 && p[at + 1] == L':' && is_drive_letter(p[at]))
            return p.size() > at + 2 && p[at + 2] == L'\\' ? at + 3 : at + 2;
        return 0;
    };
    auto unc_root = [&](std::size_t at) -> std::size_t {
        std::size_t server_end = p.find(L'\\', at);
        if (server_end == std::wstring_view::npos || server_end == at) return 0;
        std::size_t share_end = p.find(L'\\', server_end + 1);
        if (share_end == std::wstring_view::npos) return p.size();
        return share_end + 1;
    };
    if (p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\")) {
        if (p.substr(4).starts_with(L"UNC\\")) return unc_root(8);
        if (std::size_t d = drive_root(4)) return d;
        std::size_t end = p.find(L'\\', 4);
        return end == std::wstring_view::npos ? p.size() : end + 1;
    }
    if (p.starts_with(L"\\\\")) return unc_root(2);
    std::size_t d = drive_root(0);
    return d == 3 ? d : 0;  // "C:foo" is relative to C:'s current folder
}

// Appends the components of rel to base (an absolute path), resolving "."
// and ".." ourselves and dropping empty components; no other name is touched.
std::wstring join_resolved(std::wstring base, std::size_t base_root, std::wstring_view rel) {
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t end = rel.find(L'\\', pos);
        if (end == std::wstring_view::npos) end = rel.size();
        std::wstring_view part = rel.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            if (base.size() > base_root) {
                std::size_t cut = base.find_last_of(L'\\');
                base.resize(cut == std::wstring::npos || cut < base_root ? base_root : cut);
            }
            continue;
        }
        if (!base.empty() && base.back() != L'\\') base += L'\\';
        base += part;
    }
    return base;
}

// An absolute path with backslashes and "." and ".." resolved, without the
// \\?\ prefix (a path that already carries it is returned as given).
std::wstring absolute_path(const Path& p) {
    std::wstring s = with_backslashes(p.native());
    // An empty path names nothing (not the current folder), as on POSIX.
    if (s.empty() || s.starts_with(L"\\\\?\\") || s.starts_with(L"\\\\.\\")) return s;
    std::size_t root = root_length(s);
    if (root > 0) {
        std::wstring base = s.substr(0, root);
        if (base.back() != L'\\') base += L'\\';
        return join_resolved(base, base.size(), std::wstring_view(s).substr(root));
    }
    std::wstring base;
    std::wstring_view rest = s;
    if (s.size() >= 2 && s[1] == L':' && is_drive_letter(s[0])) {
        // "C:foo": relative to the current folder of drive C.
        wchar_t drive[] = {s[0], L':', L'\0'};
        std::wstring buf(MAX_PATH, L'\0');
        DWORD n = ::GetFullPathNameW(drive, static_cast<DWORD>(buf.size()), buf.data(), nullptr);
        if (n == 0 || n >= buf.size()) return s;
        buf.resize(n);
        base = buf;
        rest = rest.substr(2);
    } else if (!s.empty() && s[0] == L'\\') {
        // "\foo": relative to the root of the current folder's drive or share.
        std::wstring cwd = current_dir();
        base = cwd.substr(0, root_length(cwd));
    } else {
        base = current_dir();
    }
    std::size_t base_root = root_length(base);
    if (base_root == 0) return s;
    return join_resolved(base, base_root, rest);
}

// The form every file call gets: absolute, backslashes, \\?\ prefix.
std::wstring long_path(const Path& p) {
    std::wstring abs = absolute_path(p);
    if (abs.empty() || abs.starts_with(L"\\\\?\\") || abs.starts_with(L"\\\\.\\")) return abs;
    if (abs.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + abs.substr(2);
    return L"\\\\?\\" + abs;
}

// Whether Win32's plain path parsing would read some component of this
// absolute path as something else: a device name, or a name whose trailing
// dots or spaces it drops.
bool has_reinterpreted_component(std::wstring_view abs) {
    static constexpr std::wstring_view devices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    std::size_t pos = root_length(abs);
    while (pos < abs.size()) {
        std::size_t end = abs.find(L'\\', pos);
        if (end == std::wstring_view::npos) end = abs.size();
        std::wstring_view part = abs.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty()) continue;
        if (part.back() == L'.' || part.back() == L' ') return true;
        std::wstring base(part.substr(0, part.find(L'.')));
        while (!base.empty() && base.back() == L' ') base.pop_back();
        for (auto& c : base) c = static_cast<wchar_t>(towupper(c));
        for (auto d : devices)
            if (base == d) return true;
        if (base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT")) && base[3] >= L'0' &&
            base[3] <= L'9')
            return true;
    }
    return false;
}

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
void append_quoted(std::wstring& cmd, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        cmd.append(backslashes, L'\\');
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, L'\\');
    cmd += L'"';
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    // The program name is read up to the next quotation mark, without escapes;
    // a path cannot contain one.
    std::wstring cmd = L"\"" + program + L"\"";
    for (const auto& a : args) {
        cmd += L' ';
        append_quoted(cmd, widen(a));
    }
    return cmd;
}

DWORD attributes(const std::wstring& long_p) { return ::GetFileAttributesW(long_p.c_str()); }

bool is_directory(DWORD attrs) {
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates p after its missing parents; p is in long_path() form.
Expected<void, std::string> create_dir_chain(const std::wstring& p) {
    std::size_t root = root_length(p);
    // Mostly the folder is there already (a release's files share a few):
    // one look instead of a failed create and a look.
    if (is_directory(attributes(p))) return {};
    if (p.size() <= root) return error_of(ERROR_PATH_NOT_FOUND);
    if (::CreateDirectoryW(p.c_str(), nullptr)) return {};
    DWORD e = ::GetLastError();
    if (e == ERROR_ALREADY_EXISTS)
        return is_directory(attributes(p)) ? Expected<void, std::string>{} : error_of(e);
    if (e != ERROR_PATH_NOT_FOUND) return error_of(e);
    std::size_t cut = p.find_last_of(L'\\');
    if (cut == std::wstring::npos) return error_of(e);
    if (auto r = create_dir_chain(p.substr(0, std::max(cut, root))); !r) return r;
    if (::CreateDirectoryW(p.c_str(), nullptr)) return {};
    e = ::GetLastError();
    if (e == ERROR_ALREADY_EXISTS && is_directory(attributes(p))) return {};
    return error_of(e);
}

Expected<void, std::string> remove_tree_at(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    UniqueFind find = find_first(dir, found);
    if (!find) {
        if (::GetLastError() != ERROR_FILE_NOT_FOUND) return last_error();
    } else {
        do {
            std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring child = dir + L"\\" + found.cFileName;
            DWORD a = found.dwFileAttributes;
            if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
                if (auto r = remove_tree_at(child); !r) return r;
            } else {
                if (a & FILE_ATTRIBUTE_READONLY)
                    ::SetFileAttributesW(child.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
                // A link to a folder is removed as a folder; its target is left alone.
                BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(child.c_str())
                                                         : ::DeleteFileW(child.c_str());
                if (!ok) return last_error();
            }
        } while (::FindNextFileW(find.get(), &found));
        if (DWORD e = ::GetLastError(); e != ERROR_NO_MORE_FILES) return error_of(e);
    }
    if (!::RemoveDirectoryW(dir.c_str())) return last_error();
    return {};
}

}  // namespace

std::string os_error_text(int code) {
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(text, &::LocalFree);
    std::string message = n > 0 && text ? narrow(std::wstring_view(text, n)) : std::string("Unknown error");
    // One line: the system's text ends in "\r\n" and may break lines inside.
    for (auto& c : message)
        if (c == '\r' || c == '\n') c = ' ';
    while (!message.empty() && message.back() == ' ') message.pop_back();
    if (message.empty()) message = "Unknown error";
    return message + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(::GetLastError())); }

std::string display(const Path& p) { return narrow(with_backslashes(p.native())); }

Path path_from_utf8(std::string_view utf8) { return Path(widen(utf8)); }

std::optional<Path> executable_path() {
    // Read by the returned length: a truncated result is not terminated on
    // every system (Wine leaves it unterminated), so a result that fills the
    // buffer counts as truncated and the buffer grows. The first size is small
    // enough that the growth is exercised by ordinary install paths.
    std::wstring buf(128, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return Path(buf);
        }
        if (buf.size() >= 0x10000) return std::nullopt;  // no Windows path is this long
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> env(const char* name) {
    std::wstring wname = widen(name);
    std::wstring buf(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(n);  // n is the size needed, terminator included
    }
}

void set_env(const char* name, const std::optional<std::string>& value) {
    std::wstring wname = widen(name);
    if (value) {
        std::wstring wvalue = widen(*value);
        ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    } else {
        ::SetEnvironmentVariableW(wname.c_str(), nullptr);
    }
}

std::optional<Path> local_app_data() {
    PWSTR folder = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
    // Released whether the call succeeded or not.
    std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(folder, &::CoTaskMemFree);
    if (FAILED(hr) || !folder || !*folder) return std::nullopt;
    return Path(std::wstring(folder));
}

Expected<std::string, std::string> read_file(const Path& p) {
    std::string out;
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
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened, so folders fail here.
    UniqueHandle f = own(::CreateFileW(
        long_path(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!f) return last_error();
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(std::max<std::size_t>(piece_size, 1), 1u << 30));
    std::unique_ptr<char[]> buffer(new char[piece]);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(f.get(), buffer.get(), piece, &n, nullptr)) return last_error();
        if (n == 0 || !on_piece({buffer.get(), n})) return {};
    }
}

// Windows finds a file from its full name as fast, so the folder is only its name.
struct OpenFolder::Handle {
    Path folder;
};

OpenFolder::OpenFolder(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
OpenFolder::OpenFolder(OpenFolder&&) noexcept = default;
OpenFolder& OpenFolder::operator=(OpenFolder&&) noexcept = default;
OpenFolder::~OpenFolder() = default;

Expected<OpenFolder, std::string> OpenFolder::open(const Path& p) {
    if (has_nul(p)) return not_a_name();
    const DWORD attributes = ::GetFileAttributesW(long_path(p).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return error_of(ERROR_DIRECTORY);
    return OpenFolder(std::make_unique<Handle>(Handle{p}));
}

Expected<void, std::string> OpenFolder::read_pieces_while(
    std::string_view relative, std::span<char> buffer,
    const std::function<bool(std::span<const char>)>& on_piece) const {
    const Path p = handle_->folder / path_from_utf8(relative);
    if (has_nul(p) || buffer.empty()) return not_a_name();
    UniqueHandle f = own(::CreateFileW(
        long_path(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!f) return last_error();
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(f.get(), buffer.data(), piece, &n, nullptr)) return last_error();
        if (n == 0 || !on_piece({buffer.data(), n})) return {};
    }
}

Expected<std::string, std::string> read_file_range(const Path& p, std::uint64_t offset, std::size_t size) {
    if (has_nul(p)) return not_a_name();
    UniqueHandle f = own(::CreateFileW(long_path(p).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return last_error();
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xffffffffu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        if (!::ReadFile(f.get(), out.data() + done, want, &n, &where)) {
            if (::GetLastError() == ERROR_HANDLE_EOF)
                n = 0;
            else
                return last_error();
        }
        if (n == 0) return unexpected(std::string("the file ends before the bytes asked for"));
        done += n;
    }
    return out;
}

Expected<void, std::string> write_file(const Path& p, std::string_view bytes) {
    if (has_nul(p)) return not_a_name();
    UniqueHandle f = own(::CreateFileW(long_path(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return last_error();
    if (faulted(FaultOperation::write)) return last_error();
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(f.get(), bytes.data(), chunk, &n, nullptr)) return last_error();
        bytes.remove_prefix(n);
    }
    if (!::CloseHandle(f.release())) return last_error();
    return {};
}

namespace {

// A security descriptor whose protected DACL lets the process's user alone at
// the file, as mode 0600 does on POSIX; empty (with GetLastError set) on failure.
std::unique_ptr<void, decltype(&::LocalFree)> owner_only_descriptor() {
    std::unique_ptr<void, decltype(&::LocalFree)> none(nullptr, &::LocalFree);
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return none;
    UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return none;
    std::unique_ptr<unsigned char[]> info(new unsigned char[size]);
    if (!::GetTokenInformation(token.get(), TokenUser, info.get(), size, &size)) return none;
    wchar_t* sid_text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid, &sid_text))
        return none;
    std::unique_ptr<wchar_t, decltype(&::LocalFree)> sid(sid_text, &::LocalFree);
    std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid.get()) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr))
        return none;
    return {descriptor, &::LocalFree};
}

}  // namespace

Expected<void, std::string> create_file_exclusive(const Path& p, std::string_view bytes, bool owner_only) {
    if (has_nul(p)) return not_a_name();
    std::unique_ptr<void, decltype(&::LocalFree)> descriptor(nullptr, &::LocalFree);
    if (owner_only) {
        descriptor = owner_only_descriptor();
        if (!descriptor) return last_error();
    }
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
    std::wstring path = long_path(p);
    // CREATE_NEW refuses whatever is at the path, a link included; the
    // descriptor applies from the moment the file exists.
    UniqueHandle f = own(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return last_error();
    auto failed = [&] {
        DWORD e = ::GetLastError();
        f.reset();
        ::DeleteFileW(path.c_str());
        return error_of(e);
    };
    if (faulted(FaultOperation::write)) return failed();
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(f.get(), bytes.data(), chunk, &n, nullptr)) return failed();
        bytes.remove_prefix(n);
    }
    if (faulted(FaultOperation::flush) || !::FlushFileBuffers(f.get())) return failed();
    if (!::CloseHandle(f.release())) {
        DWORD e = ::GetLastError();
        ::DeleteFileW(path.c_str());
        return error_of(e);
    }
    return {};
}

struct NewFile::Handle {
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h != nullptr) ::CloseHandle(h);
    }
    HANDLE h;
};

NewFile::NewFile(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
NewFile::NewFile(NewFile&&) noexcept = default;
NewFile& NewFile::operator=(NewFile&&) noexcept = default;
NewFile::~NewFile() = default;

Expected<NewFile, std::string> NewFile::create(const Path& p) {
    if (has_nul(p)) return not_a_name();
    // CREATE_NEW refuses whatever is at the path, a link included. Others may
    // read it meanwhile, but not move or change it.
    HANDLE h = ::CreateFileW(long_path(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    return NewFile(std::make_unique<Handle>(h));
}

namespace {

// A regular file opened with `access`, the link itself were one there and
// never what it points to.
Expected<HANDLE, std::string> open_regular(const Path& p, DWORD access) {
    if (has_nul(p)) return not_a_name();
    UniqueHandle h = own(::CreateFileW(long_path(p).c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return last_error();
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info))
        return last_error();
    if (info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return error_of(ERROR_INVALID_PARAMETER);
    return h.release();
}

}  // namespace

Expected<NewFile, std::string> NewFile::append_to(const Path& p) {
    auto h = open_regular(p, FILE_APPEND_DATA);
    if (!h) return unexpected(std::move(h).error());
    return NewFile(std::make_unique<Handle>(*h));
}

Expected<NewFile, std::string> NewFile::open_existing(const Path& p) {
    auto h = open_regular(p, GENERIC_WRITE);
    if (!h) return unexpected(std::move(h).error());
    return NewFile(std::make_unique<Handle>(*h));
}

Expected<void, std::string> NewFile::write_all(std::span<const char> bytes) {
    if (faulted(FaultOperation::write)) return last_error();
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(handle_->h, bytes.data(), chunk, &n, nullptr)) return last_error();
        bytes = bytes.subspan(n);
    }
    return {};
}

Expected<void, std::string> NewFile::write_at(std::uint64_t offset, std::span<const char> bytes) {
    if (faulted(FaultOperation::write)) return last_error();
    while (!bytes.empty()) {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
        where.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(handle_->h, bytes.data(), chunk, &n, &where)) return last_error();
        bytes = bytes.subspan(n);
        offset += n;
    }
    return {};
}

Expected<void, std::string> NewFile::flush() {
    if (faulted(FaultOperation::flush) || !::FlushFileBuffers(handle_->h)) return last_error();
    return {};
}

Expected<void, std::string> NewFile::close() {
    if (!::CloseHandle(std::exchange(handle_->h, nullptr))) return last_error();
    return {};
}

Expected<void, std::string> copy_to_new_file(const Path& from, const Path& to) {
    if (has_nul(from) || has_nul(to)) return not_a_name();
    if (faulted(FaultOperation::copy)) return last_error();
    // COPY_FILE_FAIL_IF_EXISTS: nothing at the target, a link included, is replaced.
    if (!::CopyFileExW(long_path(from).c_str(), long_path(to).c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_FAIL_IF_EXISTS))
        return last_error();
    return {};
}

Expected<void, std::string> remove_unless_regular_file(const Path& p) {
    if (has_nul(p)) return not_a_name();
    const std::wstring path = long_path(p);
    const DWORD a = attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
        return error_of(e);
    }
    if (!(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) return {};
    // A link to a folder is removed as a folder, a link to a file as a file;
    // neither touches what it points to.
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        const bool removed =
            (a & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
        if (!removed) return last_error();
        return {};
    }
    return remove_tree_at(path);
}

Expected<std::uint64_t, std::string> free_space(const Path& p) {
    if (has_nul(p)) return not_a_name();
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(long_path(p).c_str(), &available, nullptr, nullptr)) return last_error();
    return static_cast<std::uint64_t>(available.QuadPart);
}

Expected<void, std::string> flush_folder(const Path& p) {
    if (has_nul(p)) return not_a_name();
    return {};
}

namespace {

// 100 ns since 1601 to ns since 1970; far past 2262 the count would overflow.
std::int64_t nanoseconds(LARGE_INTEGER t) {
    constexpr std::int64_t since_1601 = 116444736000000000;
    constexpr std::int64_t limit = INT64_MAX / 100 - 1;
    return std::clamp<std::int64_t>(t.QuadPart - since_1601, -limit, limit) * 100;
}

std::string hex_digits(std::uint64_t value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = "0123456789abcdef"[value & 0xf];
    return text;
}

}  // namespace

Expected<FileStamp, std::string> file_stamp(const Path& p) {
    if (has_nul(p)) return not_a_name();
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened, so folders fail here.
    UniqueHandle f = own(::CreateFileW(long_path(p).c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return last_error();
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(f.get(), FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(f.get(), FileStandardInfo, &standard, sizeof standard))
        return last_error();
    if (standard.Directory) return error_of(ERROR_DIRECTORY);
    FileStamp stamp{
        .size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
        .modified = nanoseconds(basic.LastWriteTime),
        .changed = nanoseconds(basic.ChangeTime),
        .identity = {},
    };
    // The 128-bit file ID where the volume has one (ReFS needs it), else the 64-bit index.
    FILE_ID_INFO id{};
    if (::GetFileInformationByHandleEx(f.get(), FileIdInfo, &id, sizeof id)) {
        stamp.identity = hex_digits(id.VolumeSerialNumber, 16) + ":";
        for (unsigned char byte : id.FileId.Identifier) stamp.identity += hex_digits(byte, 2);
    } else {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(f.get(), &info)) return last_error();
        stamp.identity = hex_digits(info.dwVolumeSerialNumber, 8) + ":" + hex_digits(info.nFileIndexHigh, 8) +
                         hex_digits(info.nFileIndexLow, 8);
    }
    return stamp;
}

Expected<void, std::string> flush_file(const Path& p) {
    if (has_nul(p)) return not_a_name();
    // FlushFileBuffers needs a handle that may write; nothing is written through it.
    UniqueHandle f = own(::CreateFileW(long_path(p).c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return last_error();
    if (!::FlushFileBuffers(f.get())) return last_error();
    return {};
}

Expected<void, std::string> flush_new_files(const Path& folder, const std::vector<Path>& files) {
    if (has_nul(folder)) return not_a_name();
    for (const Path& file : files)
        if (has_nul(file)) return not_a_name();
    // Each flush waits for the disk; several at once let it take them together.
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::optional<std::string> failure;
    auto flush_some = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            UniqueHandle f = own(::CreateFileW(long_path(files[i]).c_str(), GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (f && ::FlushFileBuffers(f.get())) continue;
            std::string why = display(files[i]) + ": " + last_os_error_text();
            next = files.size();
            std::lock_guard guard(failure_lock);
            if (!failure) failure = std::move(why);
        }
    };
    constexpr std::size_t at_once = 8;
    std::vector<std::thread> helpers;
    for (std::size_t n = 1; n < std::min(at_once, files.size()); ++n) {
        try {
            helpers.emplace_back(flush_some);
        } catch (const std::system_error&) {
            break;  // the others take its share
        }
    }
    flush_some();
    for (std::thread& helper : helpers) helper.join();
    if (failure) return unexpected(std::move(*failure));
    return {};
}

Expected<void, std::string> create_dirs(const Path& p) {
    if (has_nul(p)) return not_a_name();
    if (faulted(FaultOperation::create_dir)) return last_error();
    return create_dir_chain(long_path(p));
}

Expected<std::vector<std::string>, std::string> list_dir(const Path& p) {
    if (has_nul(p)) return not_a_name();
    std::wstring dir = long_path(p);
    WIN32_FIND_DATAW found;
    std::vector<std::string> names;
    UniqueFind find = find_first(dir, found);
    if (!find) {
        DWORD e = ::GetLastError();
        // An empty drive root has no "." entry, so nothing at all is found.
        if (e == ERROR_FILE_NOT_FOUND && is_directory(attributes(dir))) return names;
        return error_of(e);
    }
    do {
        std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        names.push_back(narrow(name));
    } while (::FindNextFileW(find.get(), &found));
    if (DWORD e = ::GetLastError(); e != ERROR_NO_MORE_FILES) return error_of(e);
    return names;
}

bool exists(const Path& p) { return !has_nul(p) && attributes(long_path(p)) != INVALID_FILE_ATTRIBUTES; }

Expected<void, std::string> remove_file(const Path& p) {
    if (has_nul(p)) return not_a_name();
    if (!::DeleteFileW(long_path(p).c_str())) return last_error();
    return {};
}

Expected<void, std::string> remove_tree(const Path& p) {
    if (has_nul(p)) return not_a_name();
    std::wstring dir = long_path(p);
    DWORD a = attributes(dir);
    if (a == INVALID_FILE_ATTRIBUTES) return last_error();
    // Only a real folder: neither a file nor a link to a folder elsewhere.
    if (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT))
        return error_of(ERROR_DIRECTORY);
    return remove_tree_at(dir);
}

namespace {

// The volume and the file's number on it, which name one file or folder however its path is spelt.
std::optional<std::tuple<DWORD, DWORD, DWORD>> file_identity(const Path& p) {
    if (has_nul(p)) return std::nullopt;
    // No access asked for, and folders too (backup semantics), so nothing in use stands in the way.
    UniqueHandle h =
        own(::CreateFileW(long_path(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return std::tuple{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace

bool same_entry(const Path& a, const Path& b) {
    auto ia = file_identity(a);
    return ia && ia == file_identity(b);
}

Expected<void, std::string> move_over(const Path& from, const Path& to) {
    if (has_nul(from) || has_nul(to)) return not_a_name();
    if (faulted(FaultOperation::rename) ||
        !::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return last_error();
    return {};
}

bool can_replace_running_program() { return false; }

std::string_view platform_name() {
#if defined(_M_X64) || defined(__x86_64__)
    return "windows-x64";
#else
    return "unknown";
#endif
}

Expected<void, std::string> link_or_copy(const Path& from, const Path& to) {
    if (has_nul(from) || has_nul(to)) return not_a_name();
    if (faulted(FaultOperation::copy)) return last_error();
    const std::wstring source = long_path(from), target = long_path(to);
    if (::CreateHardLinkW(target.c_str(), source.c_str(), nullptr)) return {};
    const DWORD e = ::GetLastError();
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS || e == ERROR_FILE_NOT_FOUND ||
        e == ERROR_PATH_NOT_FOUND)
        return error_of(e);
    // FAT and some network shares have no hard links: a copy, never over anything.
    if (!::CopyFileW(source.c_str(), target.c_str(), TRUE)) return last_error();
    return {};
}

struct FileLock::Handle {
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { ::CloseHandle(h); }  // closing the handle releases its lock
    HANDLE h;
};

FileLock::FileLock(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Expected<FileLock, std::string> FileLock::acquire(const Path& p,
                                                  const std::function<void()>& before_waiting) {
    if (has_nul(p)) return not_a_name();
    const std::wstring path = long_path(p);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    // An existing lock file in a folder we may not write to can still be locked.
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
        h = ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    auto handle = std::make_unique<Handle>(h);
    OVERLAPPED whole{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
        return FileLock(std::move(handle));
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return last_error();
    if (before_waiting) before_waiting();
    whole = OVERLAPPED{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) return last_error();
    return FileLock(std::move(handle));
}

namespace {

// The standard handles of ours that a started program can be given: those
// that exist and are inheritable, each once.
std::vector<HANDLE> standard_handles_to_pass() {
    std::vector<HANDLE> handles;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = ::GetStdHandle(which);
        DWORD flags = 0;
        if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetHandleInformation(h, &flags) ||
            !(flags & HANDLE_FLAG_INHERIT) || std::find(handles.begin(), handles.end(), h) != handles.end())
            continue;
        handles.push_back(h);
    }
    return handles;
}

// A process attribute list naming the only handles a new process inherits.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (list_) ::DeleteProcThreadAttributeList(list_);
    }

    // The list for STARTUPINFOEXW; false with the reason in GetLastError().
    bool make() {
        SIZE_T size = 0;
        (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<unsigned char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
        list_ = list;
        return ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                           handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    std::vector<HANDLE> handles_;  // read by CreateProcessW, so it lives as long as the list
    std::unique_ptr<unsigned char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Expected<void, std::string> start_process(const Path& program, const std::vector<std::string>& args,
                                          const std::optional<Path>& working_dir) {
    if (has_nul(program) || (working_dir && has_nul(*working_dir))) return not_a_name();
    // The started process knows its program and its current folder by their
    // plain names, and Wine even resolves a \\?\ program path by the plain
    // rules: game\1042.\quenwold.exe would run game\1042\quenwold.exe. So a
    // path that the plain form would misread is refused, never started.
    std::wstring app = absolute_path(program);
    std::wstring dir = working_dir ? absolute_path(*working_dir) : std::wstring();
    if (has_reinterpreted_component(app) || has_reinterpreted_component(dir))
        return error_of(ERROR_INVALID_NAME);
    // A current folder cannot be longer (Wine corrupts its heap when given one).
    if (dir.size() >= MAX_PATH - 1) return error_of(ERROR_FILENAME_EXCED_RANGE);
    if (app.size() >= MAX_PATH) app = long_path(program);
    std::wstring cmd = command_line(app, args);
    // Only the standard handles are passed on. Inheriting all would hand over
    // every inheritable handle, and Winsock makes each socket inheritable: the
    // run's open connections would live on in the new process.
    std::vector<HANDLE> handles = standard_handles_to_pass();
    const bool inherit = !handles.empty();
    InheritedHandles inherited(std::move(handles));
    if (inherit && !inherited.make()) return last_error();
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = inherit ? sizeof si : sizeof si.StartupInfo;
    si.lpAttributeList = inherited.list();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, inherit,
                          inherit ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr,
                          working_dir ? dir.c_str() : nullptr, &si.StartupInfo, &pi))
        return last_error();
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

void show_start_error(std::string_view line, std::string_view title) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    ::MessageBoxW(nullptr, widen(line).c_str(), widen(title).c_str(),
                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void open_in_file_browser(const Path& folder) {
    std::wstring windows(MAX_PATH, L'\0');
    UINT n = ::GetSystemWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
    if (n == 0 || n >= windows.size()) return;
    windows.resize(n);
    // Explorer does not take \\?\ paths; it gets the folder in plain absolute form.
    std::wstring explorer = windows + L"\\explorer.exe";
    std::wstring cmd = L"\"" + explorer + L"\" ";
    append_quoted(cmd, absolute_path(folder));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(explorer.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                         &pi)) {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
}

std::uint64_t unix_time_seconds() {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr std::uint64_t unix_epoch = 116444736000000000ull;  // 1970-01-01 in 100 ns ticks since 1601
    return ticks < unix_epoch ? 0 : (ticks - unix_epoch) / 10'000'000ull;
}

void sleep_ms(unsigned milliseconds) { ::Sleep(milliseconds); }

// Left to the process heap, which decommits large free blocks itself.
void release_free_memory() {}

void exit_process(int status) { ::ExitProcess(static_cast<UINT>(status)); }

struct SharedFile::Handle {
    explicit Handle(HANDLE h) : h(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { ::CloseHandle(h); }
    HANDLE h;
};

SharedFile::SharedFile(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
SharedFile::SharedFile(SharedFile&&) noexcept = default;
SharedFile& SharedFile::operator=(SharedFile&&) noexcept = default;
SharedFile::~SharedFile() = default;

std::optional<SharedFile> SharedFile::open_truncated(const Path& p) {
    if (has_nul(p)) return std::nullopt;
    // Shared for reading, writing and deleting, so that a second launcher can
    // move this run's log aside while it is still being written.
    HANDLE h = ::CreateFileW(long_path(p).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    return SharedFile(std::make_unique<Handle>(h));
}

bool SharedFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        // Both offsets all ones: at the end of the file, like O_APPEND, even
        // when another process has written to it meanwhile.
        OVERLAPPED at_end{};
        at_end.Offset = 0xffffffff;
        at_end.OffsetHigh = 0xffffffff;
        DWORD n = 0;
        if (!::WriteFile(handle_->h, bytes.data(), chunk, &n, &at_end)) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

}  // namespace quenwold::platform
