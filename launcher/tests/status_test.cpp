/*
 * Checks the one-line text for each launcher status, and which statuses count as failures. The
 * texts are compared whole, so a change of wording has to be made here too. The screen tests build
 * their expected status line with status_text, which leaves this table to pin down most of the
 * actual words.
 */
#include "status.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quenwold {
namespace {

TEST(StatusText, EveryVariant) {
    struct Case {
        Status status;
        const char* text;
    };
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Percentages and done megabytes are cut, totals are rounded up: 1,500,000 of 3,200,000 is
    // 46.875%, shown as 46% and 1 of 4 MB. A total of zero counts as complete. The rows at max
    // also guard the rounding up, since adding 999,999 to such a total before dividing would wrap
    // around in 64 bits.
    const Case cases[] = {
        {Checking{}, "Checking for updates..."},
        {UpdatingLauncher{}, "Updating the launcher..."},
        {Downloading{1'500'000, 3'200'000}, "Downloading update... 46% (1 of 4 MB)"},
        {Downloading{999'999, 1'000'000}, "Downloading update... 99% (0 of 1 MB)"},
        {Downloading{1'000'000, 1'000'000}, "Downloading update... 100% (1 of 1 MB)"},
        {Downloading{0, 0}, "Downloading update... 100% (0 of 0 MB)"},
        {Downloading{5, 0}, "Downloading update... 100% (0 of 0 MB)"},
        {Downloading{0, 1}, "Downloading update... 0% (0 of 1 MB)"},
        // Megabytes are decimal, and the total is rounded up.
        {Downloading{1'048'576, 2'000'001}, "Downloading update... 52% (1 of 3 MB)"},
        // Sizes that understate the files: not clamped.
        {Downloading{3'000'000, 1'000'000}, "Downloading update... 300% (3 of 1 MB)"},
        // done * 100 beyond 64 bits still divides correctly.
        {Downloading{max, max}, "Downloading update... 100% (18446744073709 of 18446744073710 MB)"},
        {Downloading{max / 2, max}, "Downloading update... 49% (9223372036854 of 18446744073710 MB)"},
        {UpToDate{"1.4.2", "whatever the notes\nsay"}, "Up to date (version 1.4.2)"},
        {UpToDate{"", ""}, "Up to date (version )"},
        {Unreachable{"could not resolve host"}, "Can't reach the Quenwold server"},
        {Unsigned{}, "This update is not signed by Quenwold. Not installing it."},
        {Failed{"data/a.pak: it is not the file the release names (its hash differs)"},
         "The update failed: data/a.pak: it is not the file the release names (its hash differs)"},
        {StartingNewLauncher{}, "Starting the new launcher..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status_text(c.status, "Quenwold"), c.text) << "variant " << c.status.index();
}

TEST(StatusText, NamesTheGameItIsBuiltFor) {
    EXPECT_EQ(status_text(Unreachable{"timed out"}, "Sterne über Åland"),
              "Can't reach the Sterne über Åland server");
    EXPECT_EQ(status_text(Unsigned{}, "Star Fall"),
              "This update is not signed by Star Fall. Not installing it.");
    // This text doesn't mention the game, so the name passed in must leave it unchanged.
    EXPECT_EQ(status_text(Checking{}, "Star Fall"), "Checking for updates...");
}

TEST(StatusText, FailuresAreTheThreeThatOfferRetry) {
    // The screen shows Retry exactly when is_failure says so, so a status in the wrong list would
    // gain or lose the button. A new status belongs in one of these two lists.
    const Status failures[] = {Unreachable{"x"}, Unsigned{}, Failed{"x"}};
    const Status others[] = {Checking{}, UpdatingLauncher{}, Downloading{1, 2}, UpToDate{"1", ""},
                             StartingNewLauncher{}};
    for (const Status& s : failures) EXPECT_TRUE(is_failure(s)) << status_text(s, "Quenwold");
    for (const Status& s : others) EXPECT_FALSE(is_failure(s)) << status_text(s, "Quenwold");
}

}  // namespace
}  // namespace quenwold
