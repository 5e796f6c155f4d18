// The check hashes on several threads; what it answers must not depend on how many.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenwold/install/hash.hpp"
#include "quenwold/install/installation.hpp"
#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::TempDir;

TEST(FilesToFetchThreads, SameAnswerInManifestOrderForAnyThreadCount) {
    TempDir folder;
    Manifest m;
    std::vector<const FileEntry*> expected;
    // Sizes out of order, so the largest-first work order differs from the
    // manifest's; every third file is absent, every fifth is wrong.
    for (int i = 0; i < 60; ++i) {
        std::string content = std::to_string(i) + ":";
        content.append(static_cast<std::size_t>((i * 7919) % 97) * 300, 'x');
        std::string path = "d";
        path += std::to_string(i % 4);
        path += "/f";
        path += std::to_string(i);
        m.game.push_back({path, sha256_hex(content), content.size()});
        if (i % 3 == 0) continue;
        ASSERT_TRUE(platform::create_dirs((folder / path).parent_path()));
        ASSERT_TRUE(platform::write_file(folder / path, i % 5 == 0 ? content + "!" : content));
    }
    for (const FileEntry& e : m.game) {
        const std::size_t i = static_cast<std::size_t>(&e - m.game.data());
        if (i % 3 == 0 || i % 5 == 0) expected.push_back(&e);
    }

    for (unsigned threads : {0u, 1u, 2u, 7u, 200u})
        EXPECT_EQ(files_to_fetch(folder.path(), m, threads), expected) << threads << " threads";
    EXPECT_EQ(files_to_fetch(folder.path(), m), expected) << "the default";
}

TEST(FilesToFetchThreads, EmptyReleaseNeedsNothing) {
    TempDir folder;
    EXPECT_TRUE(files_to_fetch(folder.path(), Manifest{}, 8).empty());
}

}  // namespace
}  // namespace quenwold
