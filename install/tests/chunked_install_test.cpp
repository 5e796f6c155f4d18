// Installing files cut into chunks, through the real scheduler over a folder.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "quenwold/install/chunk_list.hpp"
#include "quenwold/install/chunker.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/installation.hpp"
#include "quenwold/install/partial.hpp"
#include "quenwold/install/state.hpp"
#include "support/folder_fetcher.hpp"
#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::FolderFetcher;
using testing::TempDir;
namespace fs = std::filesystem;

// ZSTD_compressBound gives room for the worst case, so the output cannot run out of space; the
// second resize trims the buffer to the length of the frame.
std::string compress(std::string_view bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1));
    return out;
}

// Bytes that compress to about half: random letters from a small alphabet.
std::string content(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on every run, and another seed gives a different file. The
    // letters are 'a' to 'p', which the tests below rely on when they spoil a chunk with 'x'.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>('a' + random() % 16);
    return bytes;
}

// The server folder holds objects under chunks/, and root is where releases are installed. A test
// first stores its files with chunked(), then names them in a release() and calls install().
// Requests and progress pile up over the life of the fixture, so a test that installs twice has to
// clear the requests in between.
class ChunkedInstall : public ::testing::Test {
public:
    TempDir root;
    TempDir server;
    FolderFetcher fetcher{server.path()};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    OnProgress on_progress = [this](std::uint64_t done, std::uint64_t total) {
        progress.emplace_back(done, total);
    };

    // The name is taken as given and not compared with the content, which lets a test put wrong
    // bytes under a right name.
    void put_object(const std::string& sha, std::string_view stored) {
        fs::create_directories(server / "chunks");
        ASSERT_TRUE(platform::write_file(server / "chunks" / sha, stored));
    }

    // An entry stored as chunks only, as pack stores game files.
    FileEntry chunked(std::string path, std::string_view bytes, ChunkList* out = nullptr) {
        ChunkList list{bytes.size(), {}};
        // Called once for each chunk, in file order, so the records line up with the file's bytes.
        // The name is the hash of the plain bytes, while the object holds the compressed ones; the
        // record keeps both sizes.
        Chunker chunker([&](std::span<const char> chunk) {
            const std::string_view view(chunk.data(), chunk.size());
            const std::string stored = compress(view);
            const std::string sha = sha256_hex(view);
            put_object(sha, stored);
            list.chunks.push_back(
                {static_cast<std::uint32_t>(chunk.size()), static_cast<std::uint32_t>(stored.size()), sha});
        });
        chunker.feed({bytes.data(), bytes.size()});
        // The last chunk comes out only here, so the list must not be serialized before this call.
        chunker.finish();
        const std::string list_bytes = chunk_list_bytes(list);
        const std::string list_sha = sha256_hex(list_bytes);
        // The list is stored like a chunk: compressed, under the hash of its plain bytes. The
        // entry below refers to it by that hash and its plain size.
        put_object(list_sha, compress(list_bytes));
        if (out) *out = list;
        return FileEntry{std::move(path), sha256_hex(bytes), bytes.size(),
                         ChunksRef{list_sha, list_bytes.size()}};
    }
    static Manifest release(std::string build, std::vector<FileEntry> game) {
        Manifest m;
        m.version = "1.0";
        m.build = std::move(build);
        m.launcher = FileEntry{"launcher.exe", std::string(64, '0'), 1};
        m.game = std::move(game);
        return m;
    }
    fs::path folder(const std::string& build) const { return root / "game" / build; }
    Expected<Installed, UpdateError> install(const Manifest& m) {
        return install_release(root.path(), m, fetcher, on_progress);
    }
    // Lists and chunks share the chunks/ folder, so the result holds the names of both, in request
    // order and with repeats. The 7 is the length of "chunks/".
    std::vector<std::string> chunk_requests() const {
        std::vector<std::string> names;
        for (const std::string& name : fetcher.requests())
            if (name.starts_with("chunks/")) names.push_back(name.substr(7));
        return names;
    }
};

TEST_F(ChunkedInstall, FreshInstallFetchesTheListAndEveryChunkCompressed) {
    const std::string bytes = content(900'000, 1);
    ChunkList list;
    const FileEntry a = chunked("data/a.pak", bytes, &list);
    const FileEntry small = chunked("small.txt", "a file of one chunk");
    // With more than three chunks the file surely needs a list, unlike the small one.
    ASSERT_GT(list.chunks.size(), 3u);

    ASSERT_TRUE(install(release("B", {a, small})));

    EXPECT_EQ(sha256_file_hex(folder("B") / "data/a.pak"), a.sha256);
    EXPECT_EQ(sha256_file_hex(folder("B") / "small.txt"), small.sha256);
    for (const std::string& name : fetcher.requests()) EXPECT_TRUE(name.starts_with("chunks/")) << name;
    // The small file is its one chunk, its own bytes: it needs no list.
    const std::vector<std::string> asked = chunk_requests();
    // One list and its chunks for a.pak, and a single chunk for small.txt.
    EXPECT_EQ(asked.size(), 1 + list.chunks.size() + 1);
    // A chunk that covers a whole file has the same hash as the file, so the entry's own sha256 is
    // the name to ask for.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), small.sha256), 1);
    EXPECT_EQ(load_state(root.path()).current, "B");
    EXPECT_FALSE(fs::exists(root / "chunks"));
    // Progress counts the bytes sent, compressed, not the files' sizes.
    std::uint64_t stored = 0;
    for (const ChunkRecord& c : list.chunks) stored += c.stored_size;
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, progress.back().second);
    // The sum leaves out the small file's chunk and the list, so it is only a lower bound for the
    // total.
    EXPECT_GE(progress.back().second, stored);
    EXPECT_LT(progress.back().second, bytes.size());
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
}

TEST_F(ChunkedInstall, PatchFetchesOnlyTheChunksThatChanged) {
    std::string v1 = content(2'000'000, 2);
    ChunkList old_list;
    ASSERT_TRUE(install(release("A", {chunked("a.pak", v1, &old_list)})));
    std::string v2 = v1;
    // The replacement has the same length, so the bytes after it keep their offsets and the old
    // and new files can share chunks on both sides.
    v2.replace(1'000'000, 4096, content(4096, 3));
    ChunkList new_list;
    const FileEntry a2 = chunked("a.pak", v2, &new_list);
    std::set<std::string> old_chunks;
    for (const ChunkRecord& c : old_list.chunks) old_chunks.insert(c.sha256);
    std::set<std::string> changed;
    // The expected set comes from comparing the two lists, not from a fixed count, so the test
    // holds wherever the chunker happens to cut.
    for (const ChunkRecord& c : new_list.chunks)
        if (!old_chunks.count(c.sha256)) changed.insert(c.sha256);
    ASSERT_FALSE(changed.empty());
    // Forgets the requests of the first install, which fetched the old chunks.
    fetcher.clear_requests();

    ASSERT_TRUE(install(release("B", {a2})));

    EXPECT_EQ(sha256_file_hex(folder("B") / "a.pak"), a2.sha256);
    std::set<std::string> fetched_chunks;
    for (const std::string& sha : chunk_requests())
        if (sha != a2.chunks->sha256) fetched_chunks.insert(sha);
    EXPECT_EQ(fetched_chunks, changed);
    // The set above would hide a chunk fetched twice; the count shows that each was asked for
    // once, plus the list.
    EXPECT_EQ(chunk_requests().size(), changed.size() + 1);
    // Build A is a source of chunks for B and must come out of the update unaltered.
    EXPECT_EQ(sha256_file_hex(folder("A") / "a.pak"), sha256_hex(v1));
}

// What a killed run left in the stage is used only where its bytes have its name.
// What a killed run left in a partial is continued chunk by chunk, each
// chunk in it counting only once it has its name.
TEST_F(ChunkedInstall, ChunksLeftByAnEarlierRunAreUsedOnlyWhenRight) {
    const std::string bytes = content(1'300'000, 6);
    ChunkList list;
    const FileEntry a = chunked("a.pak", bytes, &list);
    ASSERT_GT(list.chunks.size(), 5u);
    // Running sums of the sizes: at[i] is where chunk i starts, and the last element is the size
    // of the file.
    std::vector<std::uint64_t> at{0};
    for (const ChunkRecord& c : list.chunks) at.push_back(at.back() + c.size);
    auto piece = [&](std::size_t i) { return std::string_view(bytes).substr(at[i], list.chunks[i].size); };

    // Chunks 0, 2 and 4 right, 1 spoiled, 3 never written (a hole), nothing after 4.
    const Manifest b = release("B", {a});
    fs::create_directories(folder("B"));
    // The names come from the installer's own code, so the partial planted here is the one the
    // next run looks for. Index 0 belongs to a.pak, the only file in the release.
    const PartialFile partial = partial_names(folder("B"), b.game)[0].file();
    auto file = start_partial(partial, a.sha256, true);
    ASSERT_TRUE(file);
    for (std::size_t i : {0u, 2u, 4u}) ASSERT_TRUE(file->write_at(at[i], piece(i)));
    // Same length but no matching letter, so only hashing the chunk can tell that it is wrong.
    ASSERT_TRUE(file->write_at(at[1], std::string(list.chunks[1].size, 'x')));
    ASSERT_TRUE(file->close());

    ASSERT_TRUE(install(b));

    EXPECT_EQ(sha256_file_hex(folder("B") / "a.pak"), a.sha256);
    const std::vector<std::string> asked = chunk_requests();
    const std::set<std::string> fetched(asked.begin(), asked.end());
    for (std::size_t i : {0u, 2u, 4u}) EXPECT_FALSE(fetched.count(list.chunks[i].sha256)) << i;
    for (std::size_t i : {1u, 3u, 5u}) EXPECT_TRUE(fetched.count(list.chunks[i].sha256)) << i;
    // Chunks 0, 2 and 4 are the three held. Using a vector, not the set, also catches a repeated
    // request.
    EXPECT_EQ(asked.size(), 1 + list.chunks.size() - 3);  // the list, and every chunk but those held
    EXPECT_FALSE(platform::exists(partial.path));
    EXPECT_FALSE(platform::exists(partial.record));
}

std::string read_all_object(const ChunkedInstall& t, const std::string& sha) {
    return testing::read_all(t.server / "chunks" / sha);
}

// Whatever is wrong with what the server holds, the file fails as any file
// with another hash does, and nothing takes its name; the files before it stay.
TEST_F(ChunkedInstall, ABadChunkOrListFailsItsFileAndNamesNothing) {
    // spoil runs after both files are on the server and before the install, so it damages a
    // release that was whole.
    struct Case {
        const char* name;
        std::function<void(ChunkedInstall&, const FileEntry&, const ChunkList&)> spoil;
    };
    // Most cases damage chunk 1, in the middle of the file. The bomb unpacks to 64 MiB, and its
    // assertion makes sure that it is no longer than the recorded stored size; otherwise the
    // length alone could give it away. The XOR with 0x55 is never zero, so it always changes the
    // byte. The list of another file is well formed, but its hash is not the name it is stored
    // under.
    const Case cases[] = {
        {"another chunk's bytes",
         [](ChunkedInstall& t, const FileEntry&, const ChunkList& l) {
             t.put_object(l.chunks[1].sha256, compress(std::string(l.chunks[1].size, 'x')));
         }},
        {"longer than its stored size",
         [](ChunkedInstall& t, const FileEntry&, const ChunkList& l) {
             std::string stored = read_all_object(t, l.chunks[1].sha256);
             t.put_object(l.chunks[1].sha256, stored + std::string(1, '\0'));
         }},
        {"a bomb: more bytes than its size",
         [](ChunkedInstall& t, const FileEntry&, const ChunkList& l) {
             const std::string bomb = compress(std::string(64 << 20, 'b'));
             ASSERT_LE(bomb.size(), l.chunks[1].stored_size + 0u);
             t.put_object(l.chunks[1].sha256, bomb);
         }},
        {"a damaged frame",
         [](ChunkedInstall& t, const FileEntry&, const ChunkList& l) {
             std::string stored = read_all_object(t, l.chunks[1].sha256);
             stored[stored.size() / 2] ^= 0x55;
             t.put_object(l.chunks[1].sha256, stored);
         }},
        {"a list of another file",
         [](ChunkedInstall& t, const FileEntry& e, const ChunkList&) {
             const std::string other = chunk_list_bytes(ChunkList{3, {{3, 12, sha256_hex("abc")}}});
             t.put_object(e.chunks->sha256, compress(other));
         }},
        {"no list", [](ChunkedInstall& t, const FileEntry& e,
                       const ChunkList&) { fs::remove(t.server / "chunks" / e.chunks->sha256); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing: objects, state or finished files left by the one before
        // could hide the damage.
        fs::remove_all(server.path());
        fs::remove_all(root.path());
        fs::create_directories(root.path());
        const FileEntry first = chunked("first.pak", content(100'000, 4));
        ChunkList list;
        const FileEntry bad = chunked("bad.pak", content(600'000, 5), &list);
        c.spoil(*this, bad, list);

        auto failed = install(release("B", {first, bad}));

        ASSERT_FALSE(failed);
        const std::string text = error_text(failed.error());
        // A missing list fails in the fetch, so its message depends on the fetcher and only the
        // file name in front is fixed. The other cases share one exact text.
        if (std::string_view(c.name) == "no list")
            EXPECT_TRUE(text.starts_with("bad.pak: ")) << text;
        else
            EXPECT_EQ(text, "bad.pak: it is not the file the release names (its hash differs)");
        EXPECT_FALSE(fs::exists(folder("B") / "bad.pak"));
        EXPECT_FALSE(fs::exists(folder("B") / "bad.part"));
        EXPECT_EQ(sha256_file_hex(folder("B") / "first.pak"), first.sha256);
        // The first file is complete, but a release becomes current only as a whole.
        EXPECT_FALSE(load_state(root.path()).current);
    }
}

}  // namespace
}  // namespace quenwold
