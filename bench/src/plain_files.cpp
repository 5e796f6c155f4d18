// The file work of an install or a patch, done plainly with the Win32 API on
// the same files, beside which the launcher's own is timed under Wine:
//     quenwold_plain_files.exe LIST THREADS
// LIST has one line per file, tab-separated: its SHA-256, its partial name,
// its final name, the file with its bytes (what the network would bring) and,
// for a patch, the file of the installed build. An installed file with the
// right hash is copied (CopyFileExW) to the partial name and the copy hashed;
// any other is written there from memory in pieces of 256 KiB, hashed as it
// goes; then the partial is moved to its final name. THREADS threads take the
// files largest first. Every source is read into memory before the clock
// starts; prints the seconds of the file work alone.
#include <openssl/evp.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Entry {
    std::string sha256;
    std::wstring partial, target, source, installed;
    std::vector<char> bytes;
};

std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

[[noreturn]] void fail(const char* what, const std::wstring& path) {
    std::fprintf(stderr, "quenwold_plain_files: %s failed for %ls (error %lu)\n", what, path.c_str(),
                 GetLastError());
    std::exit(1);
}

struct Hasher {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Hasher() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Hasher() { EVP_MD_CTX_free(ctx); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string hex() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, d, &n);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < n; ++i) {
            out += digits[d[i] >> 4];
            out += digits[d[i] & 0xF];
        }
        return out;
    }
};

constexpr DWORD piece = 1u << 18;

// Empty when the file cannot be opened.
std::string hash_file(const std::wstring& path, std::vector<char>& buffer) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    Hasher h;
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(f, buffer.data(), piece, &n, nullptr)) fail("ReadFile", path);
        if (n == 0) break;
        h.update(buffer.data(), n);
    }
    CloseHandle(f);
    return h.hex();
}

std::vector<char> read_all(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) fail("opening", path);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::mutex folders_lock;
std::set<std::wstring> folders_made;

void make_folders(const std::wstring& file) {
    const auto slash = file.find_last_of(L'\\');
    if (slash == std::wstring::npos) return;
    const std::wstring folder = file.substr(0, slash);
    {
        std::lock_guard guard(folders_lock);
        if (folders_made.contains(folder)) return;
    }
    make_folders(folder);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        fail("CreateDirectoryW", folder);
    std::lock_guard guard(folders_lock);
    folders_made.insert(folder);
}

void place(Entry& e, std::vector<char>& buffer) {
    make_folders(e.partial);
    if (!e.installed.empty() && hash_file(e.installed, buffer) == e.sha256) {
        if (!CopyFileExW(e.installed.c_str(), e.partial.c_str(), nullptr, nullptr, nullptr,
                         COPY_FILE_FAIL_IF_EXISTS))
            fail("CopyFileExW", e.partial);
        if (hash_file(e.partial, buffer) != e.sha256) fail("the copy's hash", e.partial);
    } else {
        HANDLE f = CreateFileW(e.partial.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) fail("CreateFileW", e.partial);
        Hasher h;
        for (std::size_t at = 0; at < e.bytes.size();) {
            const DWORD n = static_cast<DWORD>(std::min<std::size_t>(piece, e.bytes.size() - at));
            h.update(e.bytes.data() + at, n);
            DWORD written = 0;
            if (!WriteFile(f, e.bytes.data() + at, n, &written, nullptr) || written != n)
                fail("WriteFile", e.partial);
            at += n;
        }
        if (!CloseHandle(f)) fail("CloseHandle", e.partial);
        if (h.hex() != e.sha256) fail("the written file's hash", e.partial);
    }
    if (!MoveFileExW(e.partial.c_str(), e.target.c_str(), MOVEFILE_REPLACE_EXISTING))
        fail("MoveFileExW", e.target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quenwold_plain_files LIST THREADS\n");
        return 2;
    }
    std::vector<Entry> entries;
    std::ifstream list(argv[1]);
    for (std::string line; std::getline(list, line);) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        if (fields.size() < 4) continue;
        Entry e{fields[0],
                widen(fields[1]),
                widen(fields[2]),
                widen(fields[3]),
                fields.size() > 4 ? widen(fields[4]) : std::wstring(),
                {}};
        entries.push_back(std::move(e));
    }
    for (Entry& e : entries) e.bytes = read_all(e.source);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.bytes.size() > b.bytes.size(); });
    const unsigned threads = static_cast<unsigned>(std::max(1, std::atoi(argv[2])));

    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::vector<char> buffer(piece);
        for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) place(entries[i], buffer);
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
    QueryPerformanceCounter(&end);
    std::printf("%.6f\n",
                static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart));
    return 0;
}
