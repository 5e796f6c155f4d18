/*
 * Checks staged releases: whether an install takes a release rolled out to a percentage, where its
 * number comes from, and what is logged when it stays out. An install draws a number from 0 to 99
 * once, keeps it in a file in its root, and takes a release while that number is below the
 * percentage. Because the number stays the same, raising the percentage only adds installs.
 */
#include "quenwold/install/rollout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::read_all;
using testing::TempDir;

// No percentage means no limit. The fixed version and build reappear in the expected log line, so
// changing them here breaks that test.
Manifest with_rollout(std::optional<std::uint32_t> percent) {
    Manifest m;
    // Moved in: GCC 12 sees a false overlap in assigning the literals (-Wrestrict).
    m.version = std::string("2");
    m.build = std::string("200");
    m.rollout = percent;
    return m;
}

void write_all(const std::filesystem::path& file, const std::string& text) {
    // Binary mode keeps "\n" as one byte on Windows. The temporary stream closes at the end of the
    // statement, so the text is on disk before it is loaded.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST(RolloutTakes, TheNumbersBelowTheShare) {
    struct Case {
        std::optional<std::uint32_t> percent;
        std::uint32_t number;
        bool takes;
    };
    // The comparison is strict: at 10 %, number 9 takes the release and 10 doesn't. So 100 admits
    // even 99, and 0 turns away even 0.
    const Case cases[] = {
        {std::nullopt, 0, true},
        {std::nullopt, 99, true},
        {100, 99, true},
        {100, 0, true},
        {0, 0, false},
        {0, 99, false},
        {10, 0, true},
        {10, 9, true},
        {10, 10, false},
        {10, 99, false},
        {50, 49, true},
        {50, 50, false},
        {1, 0, true},
        {1, 1, false},
        {99, 98, true},
        {99, 99, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rollout_takes(with_rollout(c.percent), c.number), c.takes)
            << (c.percent ? std::to_string(*c.percent) : "none") << "% number " << c.number;
}

// 200 installs, each with a number drawn from its own fixed seed: a share of
// 10 % takes about a tenth of them; widening it to 50 % keeps every one of
// those; halting at 0 % takes none.
TEST(RolloutTakes, TwoHundredInstallsWidenedAndHalted) {
    std::vector<std::uint32_t> numbers;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) numbers.push_back(rollout_number_from(seed));
    auto taking = [&](std::uint32_t percent) {
        // Holds install indices, not numbers: 200 installs share 100 possible numbers, so a set of
        // numbers would count too few.
        std::set<std::size_t> in;
        for (std::size_t i = 0; i < numbers.size(); ++i)
            if (rollout_takes(with_rollout(percent), numbers[i])) in.insert(i);
        return in;
    };
    const auto ten = taking(10), fifty = taking(50), none = taking(0), all = taking(100);
    // About 20 and 100 are expected; the bounds allow for chance, and the fixed seeds make each
    // run give the same counts.
    EXPECT_GE(ten.size(), 12u);
    EXPECT_LE(ten.size(), 28u);
    EXPECT_GE(fifty.size(), 80u);
    EXPECT_LE(fifty.size(), 120u);
    for (std::size_t i : ten) EXPECT_TRUE(fifty.contains(i)) << "install " << i << " left at 50 %";
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(all.size(), numbers.size());
    for (std::uint32_t n : numbers) EXPECT_LT(n, 100u);
}

TEST(RolloutNumber, KeptAcrossStartsAndRedrawnWhenDamaged) {
    TempDir root;
    const auto file = root / rollout_number_file_name;
    const RolloutNumber first = load_rollout_number(root.path());
    EXPECT_EQ(first.save_error, "");
    EXPECT_EQ(read_all(file), std::to_string(first.number) + "\n");
    for (int start = 0; start < 3; ++start) EXPECT_EQ(load_rollout_number(root.path()).number, first.number);

    struct Case {
        std::string text;
        std::optional<std::uint32_t> kept;  // none: drawn again
    };
    // Only the plain decimal form is kept, with or without the newline: "42" stays untouched,
    // while "07" and the out-of-range "100" are drawn again.
    const Case cases[] = {
        {"0\n", 0}, {"7\n", 7},   {"99\n", 99},  {"42", 42},  {"100\n", {}}, {"07\n", {}},
        {"\n", {}}, {"-1\n", {}}, {"4 2\n", {}}, {"x\n", {}}, {"", {}},
    };
    for (const Case& c : cases) {
        write_all(file, c.text);
        const RolloutNumber loaded = load_rollout_number(root.path());
        if (c.kept) {
            EXPECT_EQ(loaded.number, *c.kept) << c.text;
            EXPECT_EQ(read_all(file), c.text);
        } else {
            // A new draw may happen to equal the damaged value, so only its range and the
            // rewritten file are checked.
            EXPECT_LT(loaded.number, 100u) << c.text;
            EXPECT_EQ(read_all(file), std::to_string(loaded.number) + "\n") << c.text;
        }
    }
}

TEST(RolloutLogLine, SaysWhy) {
    EXPECT_EQ(rollout_log_line(with_rollout(10)),
              "not installing release 2 (build 200): rolled out to 10% of installs, and this one is not "
              "among them");
}

}  // namespace
}  // namespace quenwold
