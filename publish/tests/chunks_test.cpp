#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>

#include "../src/zstd_codec.hpp"
#include "fixture.hpp"
#include "quenwold/install/chunk_list.hpp"
#include "quenwold/install/chunker.hpp"
#include "quenwold/install/hash.hpp"

namespace quenwold::publish::testing {
namespace {

// Bytes like a compressed asset's, the same for a seed on every machine.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

std::map<std::string, std::string> objects_in(const fs::path& folder) {
    std::map<std::string, std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) found[e.path().filename().string()] = read_all(e.path());
    return found;
}

// "chunks/: A objects added, B bytes; R reused, S bytes" as numbers.
struct Tally {
    std::uint64_t added = 0, added_bytes = 0, reused = 0, reused_bytes = 0;
};
Tally chunk_tally(const std::string& out) {
    std::smatch m;
    const std::regex line(R"(chunks/: (\d+) objects added, (\d+) bytes; (\d+) reused, (\d+) bytes)");
    if (!std::regex_search(out, m, line)) return {};
    return {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
}

class ChunkedReleaseTest : public ReleaseTest {
protected:
    void SetUp() override {
        ReleaseTest::SetUp();
        whole_files = false;
        write_all(game / "data" / "big.pak", big);
    }
    // A chunks/ object's content, as a launcher reads it.
    std::string chunk_object(const std::string& sha, std::size_t size) {
        auto bytes = zstd_decompress(read_all(out / "chunks" / sha), size);
        EXPECT_TRUE(bytes) << sha << ": " << bytes.error();
        if (bytes) {
            EXPECT_EQ(sha256_hex(*bytes), sha);
        }
        return bytes ? *bytes : std::string();
    }
    ChunkList list_of(const FileEntry& entry) {
        auto list = parse_chunk_list(chunk_object(entry.chunks->sha256, entry.chunks->size),
                                     static_cast<std::uint32_t>(chunk_params.max));
        EXPECT_TRUE(list) << entry.path << ": " << list.error();
        return list ? *list : ChunkList{};
    }
    FileEntry entry(const std::string& path) {
        for (const FileEntry& e : written_manifest().game)
            if (e.path == path) return e;
        ADD_FAILURE() << path;
        return {};
    }
    const std::string big = noise(std::size_t{1} << 20, 33);
};

TEST_F(ChunkedReleaseTest, GameFilesAreStoredAsCompressedChunksAndTheLauncherWhole) {
    Outcome packed = pack("1042");
    ASSERT_EQ(packed.status, 0) << packed.err;
    const Manifest m = written_manifest();
    EXPECT_FALSE(m.launcher.chunks);
    EXPECT_EQ(objects_in(out / "files"),
              (std::map<std::string, std::string>{{m.launcher.sha256, launcher_bytes}}));
    EXPECT_NE(
        packed.out.find("\nfiles/: 1 objects added, " + std::to_string(launcher_bytes.size()) + " bytes\n"),
        std::string::npos)
        << packed.out;
    std::uint64_t stored = 0;
    for (const auto& [name, bytes] : objects_in(out / "chunks")) stored += bytes.size();
    const Tally tally = chunk_tally(packed.out);
    EXPECT_EQ(tally.added, objects_in(out / "chunks").size());
    EXPECT_EQ(tally.added_bytes, stored);
    EXPECT_EQ(tally.reused, 0u);

    // Every file put together from its list and chunks, as the launcher will.
    for (const FileEntry& e : m.game) {
        ASSERT_TRUE(e.chunks) << e.path;
        const ChunkList list = list_of(e);
        std::string joined;
        for (const ChunkRecord& c : list.chunks) {
            EXPECT_EQ(fs::file_size(out / "chunks" / c.sha256), c.stored_size) << e.path;
            joined += chunk_object(c.sha256, c.size);
        }
        EXPECT_EQ(joined, read_all(game / e.path)) << e.path;
    }
    // Compressible content is stored compressed; noise is not made larger by much.
    EXPECT_LT(fs::file_size(out / "chunks" / list_of(entry("data/level.1/a..b.pak")).chunks[0].sha256),
              1000u);
    EXPECT_GE(list_of(entry("data/big.pak")).chunks.size(), 8u);
    EXPECT_EQ(verify().out, verdict());
}

// A patch stores about what it costs a player: the chunks around the change.
TEST_F(ChunkedReleaseTest, PackingAgainWritesOnlyWhatTheFolderLacks) {
    ASSERT_EQ(pack("1042").status, 0);
    const auto v1 = objects_in(out / "chunks");

    Outcome same = pack("1043");
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(chunk_tally(same.out).added, 0u) << same.out;
    EXPECT_EQ(chunk_tally(same.out).reused, v1.size()) << same.out;
    EXPECT_NE(same.out.find("\nfiles/: 0 objects added, 0 bytes\n"), std::string::npos) << same.out;

    const std::string asset = noise(100000, 34);
    write_all(game / "data" / "big.pak", big.substr(0, 500000) + asset + big.substr(500000));
    Outcome patched = pack("1044");
    ASSERT_EQ(patched.status, 0) << patched.err;
    const Tally tally = chunk_tally(patched.out);
    // The new asset and a chunk on either side, and the new list.
    EXPECT_LE(tally.added_bytes, asset.size() + 3 * chunk_params.max) << patched.out;
    EXPECT_GE(tally.added_bytes, asset.size()) << patched.out;
    const ChunkList list = list_of(entry("data/big.pak"));
    std::size_t kept = 0;
    for (const ChunkRecord& c : list.chunks) kept += v1.contains(c.sha256) ? 1 : 0;
    EXPECT_GE(kept + 3, list.chunks.size() - asset.size() / chunk_params.min);
    EXPECT_EQ(verify().out, verdict("1044"));
}

TEST_F(ChunkedReleaseTest, TheSameFolderGivesTheSameObjects) {
    ASSERT_EQ(pack("1042").status, 0);
    const fs::path first = dir / "first";
    fs::rename(out, first);
    serial = 0;
    ASSERT_EQ(pack("1042").status, 0);
    EXPECT_EQ(objects_in(out / "chunks"), objects_in(first / "chunks"));
    EXPECT_EQ(objects_in(out / "files"), objects_in(first / "files"));
    EXPECT_EQ(read_all(out / "manifest.json"), read_all(first / "manifest.json"));
}

TEST_F(ChunkedReleaseTest, AllFilesWholeAsWellForLaunchersThatCannotJoinChunks) {
    whole_files = true;
    ASSERT_EQ(pack("1042").status, 0);
    const Manifest m = written_manifest();
    for (const FileEntry& e : m.game) {
        EXPECT_TRUE(e.chunks) << e.path;
        EXPECT_EQ(read_all(out / "files" / e.sha256), read_all(game / e.path)) << e.path;
    }
    EXPECT_EQ(verify().out, verdict());
}

TEST_F(ChunkedReleaseTest, VerifyReportsMissingAndWrongChunksAndLists) {
    struct Case {
        std::string name;
        // Changes out/ given the big file's list; the line verify adds.
        std::function<std::string(const FileEntry&, const ChunkList&)> change;
    };
    auto object = [&](const std::string& sha) { return out / "chunks" / sha; };
    const std::string big_path = "data/big.pak";
    const Case cases[] = {
        {"a chunk missing",
         [&](const FileEntry&, const ChunkList& list) {
             fs::remove(object(list.chunks[3].sha256));
             return "missing: " + big_path + " (chunks/" + list.chunks[3].sha256 + ")";
         }},
        {"a chunk with other content",
         [&](const FileEntry&, const ChunkList& list) {
             const auto other = zstd_compress(std::string(list.chunks[2].size, 'o'), 1);
             write_all(object(list.chunks[2].sha256), *other);
             return "wrong: " + big_path + " (chunks/" + list.chunks[2].sha256 +
                    "): " + std::to_string(other->size()) + " bytes stored, the list says " +
                    std::to_string(list.chunks[2].stored_size);
         }},
        {"a chunk damaged",
         [&](const FileEntry&, const ChunkList& list) {
             std::string bytes = read_all(object(list.chunks[1].sha256));
             bytes[bytes.size() / 2] ^= 0x55;
             write_all(object(list.chunks[1].sha256), bytes);
             return "wrong: " + big_path + " (chunks/" + list.chunks[1].sha256 + "): ";
         }},
        {"the list missing",
         [&](const FileEntry& e, const ChunkList&) {
             fs::remove(object(e.chunks->sha256));
             return "missing: " + big_path + " (chunks/" + e.chunks->sha256 + ")";
         }},
        {"the list not a list",
         [&](const FileEntry& e, const ChunkList&) {
             write_all(object(e.chunks->sha256), *zstd_compress("not a list", 1));
             return "wrong: " + big_path + " (chunks/" + e.chunks->sha256 + "): holds 10 bytes, not " +
                    std::to_string(e.chunks->size);
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);
        serial = 0;
        ASSERT_EQ(pack("1042").status, 0) << c.name;
        const FileEntry e = entry(big_path);
        const std::string want = c.change(e, list_of(e));
        Outcome r = verify();
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out.rfind(verdict(), 0), 0u) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.substr(std::min(r.out.size(), verdict().size()), want.size()), want) << c.name << "\n"
                                                                                             << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << c.name << "\n" << r.out;
    }
}

}  // namespace
}  // namespace quenwold::publish::testing
