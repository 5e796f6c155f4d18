/*
 * Checks the step from a launcher status to everything the window shows. A status, together with
 * facts about the run, a progress estimate, the game's name and the beta choice, goes into
 * describe_screen, and the Screen that comes back is compared field by field. Nothing is drawn, so
 * the rules for which line, button or box appears can be tested as plain values. The shorter call,
 * with just a status and a name, serves where the other inputs don't matter.
 */
#include "ui/screen.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenwold {
namespace {

using palette::Rgb;

// Written out as numbers, so that a changed text colour makes these tests fail.
constexpr Rgb main_text{184, 178, 162};
constexpr Rgb error_text{168, 52, 40};

struct Case {
    Status status;
    Rgb status_colour;
    std::optional<std::string> detail;
    bool progress;
    std::string notes;
    bool play;
    bool retry;
};

TEST(HeadingText, SpacesNamesOfAtMostTwelveCharactersInCapitals) {
    struct HeadingCase {
        const char* game;
        const char* heading;
    };
    // The limit counts characters, spaces included, not UTF-8 bytes: "Åland 2" is 7 characters in
    // 8 bytes. A space in the name gets a gap on both sides, which makes three in the heading. ÷
    // has no capital and that of ÿ lies outside Latin-1, so both stay as they are.
    const HeadingCase cases[] = {
        {"Quenwold", "Q U E N W O L D"},
        {"Star Fall", "S T A R   F A L L"},
        {"Åland 2", "Å L A N D   2"},
        {"Zwölf Zeichen", "ZWÖLF ZEICHEN"},           // 13 characters: unspaced
        {"àþ÷ÿ", "À Þ ÷ ÿ"},                          // Latin-1 small letters that have Latin-1 capitals
        {"Twelve chars", "T W E L V E   C H A R S"},  // 12 of them, spaced
        {"x", "X"},
        {"Κόσμος", "Κ ό σ μ ο ς"},  // other scripts keep their case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(heading_text(c.game), c.heading) << c.game;
        EXPECT_EQ(describe_screen(Checking{}, c.game).heading, c.heading) << c.game;
    }
}

TEST(DescribeScreen, FollowsTheStatusTable) {
    // An Unreachable puts its reason in the detail, because its status line doesn't contain it. A
    // Failed already has the reason in its status line, so it has no detail.
    const std::vector<Case> cases = {
        {Checking{}, main_text, std::nullopt, false, "", false, false},
        {UpdatingLauncher{}, main_text, std::nullopt, false, "", false, false},
        {Downloading{5, 10}, main_text, std::nullopt, true, "", false, false},
        {UpToDate{"1.4.2", "Fixed the bridge."}, main_text, std::nullopt, false, "Fixed the bridge.", true,
         false},
        {Unreachable{"Couldn't connect to server"}, error_text, "Couldn't connect to server", false, "",
         false, true},
        {Unsigned{}, error_text, std::nullopt, false, "", false, true},
        {Failed{"disk full"}, error_text, std::nullopt, false, "", false, true},
        {StartingNewLauncher{}, main_text, std::nullopt, false, "", false, false},
    };
    for (const auto& c : cases) {
        const Screen screen = describe_screen(c.status, "Quenwold");
        SCOPED_TRACE(status_text(c.status, "Quenwold"));
        EXPECT_EQ(screen.status_line, status_text(c.status, "Quenwold"));
        EXPECT_EQ(screen.status_colour, c.status_colour);
        EXPECT_EQ(screen.detail, c.detail);
        EXPECT_EQ(screen.progress.has_value(), c.progress);
        EXPECT_EQ(screen.notes, c.notes);
        EXPECT_EQ(screen.play.enabled, c.play);
        EXPECT_EQ(screen.retry_shown, c.retry);
        // The button's two colours follow from whether it is enabled, so a change to one without
        // the other fails here.
        if (c.play) {
            EXPECT_EQ(screen.play.text, (Rgb{230, 224, 208}));
            EXPECT_EQ(screen.play.fill, (Rgb{181, 83, 42}));
        } else {
            EXPECT_EQ(screen.play.text, (Rgb{106, 102, 92}));
            EXPECT_EQ(screen.play.fill, (Rgb{42, 39, 34}));
        }
    }
}

TEST(DescribeScreen, NotesOnlyWhenUpToDate) {
    // Empty notes from an installed version give a sentence. An empty string on the screen is kept
    // for a status that has no notes to show, as in the Failed case below.
    EXPECT_EQ(describe_screen(UpToDate{"1.0", ""}, "Quenwold").notes, "No notes for this version.");
    // Shown unchanged: no trimming, no format interpretation.
    EXPECT_EQ(describe_screen(UpToDate{"1.0", "  100% %s\n\nΚαλή Привет\n"}, "Quenwold").notes,
              "  100% %s\n\nΚαλή Привет\n");
    // A Failed left by a game start after UpToDate shows no notes.
    EXPECT_EQ(describe_screen(Failed{"the game would not start: x"}, "Quenwold").notes, "");
}

TEST(NeedsEveryGlyph, OnlyTextBeyondLatin1) {
    // The answer comes from the finished screen, so text from any source counts once it is shown:
    // notes, the version in the status line, or an error's detail. One character past U+00FF is
    // enough, as with the € in an otherwise plain path. The heading alone is left out.
    const struct {
        Status status;
        std::string_view game;
        bool needed;
    } cases[] = {
        {Checking{}, "Quenwold", false},
        {UpToDate{"1.0", "Build 600: été, ÿ"}, "Quenwold", false},  // U+00FF, the last of Latin-1
        {UpToDate{"1.0", "été, 日本語"}, "Quenwold", true},
        {UpToDate{"1.0", "Ā"}, "Quenwold", true},  // U+0100, the first beyond
        {UpToDate{"Κ", ""}, "Quenwold", true},     // the version is in the status line
        {Unreachable{"couldn't resolve host name: пример"}, "Quenwold", true},
        {Failed{"bad file data/é.pak"}, "Quenwold", false},
        {Failed{"bad file data/€.pak"}, "Quenwold", true},
        // The heading has glyphs of its own in every atlas.
        {Checking{}, "Звезда", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(needs_every_glyph(describe_screen(c.status, c.game)), c.needed)
            << describe_screen(c.status, c.game).status_line << " / "
            << describe_screen(c.status, c.game).notes;
}

// Each line of its own stands only beside the status it belongs to, and never
// changes the status line.
TEST(DescribeScreen, RunFactsAddLinesOnlyBesideTheirStatus) {
    RunFacts waiting;
    waiting.waiting_for_other_launcher = true;
    RunFacts wrong_file;
    wrong_file.next_step = NextStep::wrong_file_on_server;
    RunFacts offline;
    offline.offline_play = true;
    struct FactCase {
        const char* name;
        Status status;
        RunFacts facts;
        std::optional<std::string> advice;
        bool play;
    };
    // Each fact is paired with its own status and with others, because facts can outlive the
    // moment they describe. Waiting gives advice only while checking, the wrong file only beside a
    // failure, and offline play only beside Unreachable, where it also enables Play.
    const FactCase cases[] = {
        {"waiting while checking", Checking{}, waiting, "Another launcher is updating this folder.", false},
        {"waiting is over", UpdatingLauncher{}, waiting, std::nullopt, false},
        {"hash mismatch", Failed{"data/a.pak: it is not the file the release names (its hash differs)"},
         wrong_file, "The server holds a wrong file; try again later, or tell the game's makers.", false},
        {"a next step outlives its failure", Checking{}, wrong_file, std::nullopt, false},
        {"other failures have none", Failed{"disk full"}, RunFacts{}, std::nullopt, false},
        {"offline", Unreachable{"Couldn't connect to server"}, offline,
         "You can play the installed version offline.", true},
        {"offline only while unreachable", Unsigned{}, offline, std::nullopt, false},
        {"offline never while another failure", Failed{"x"}, offline, std::nullopt, false},
        {"unreachable without it", Unreachable{"Couldn't connect to server"}, RunFacts{}, std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Screen screen = describe_screen(c.status, c.facts, std::nullopt, "Quenwold");
        EXPECT_EQ(screen.status_line, status_text(c.status, "Quenwold"));
        EXPECT_EQ(screen.advice, c.advice);
        EXPECT_EQ(screen.play.enabled, c.play);
        EXPECT_EQ(screen.play.fill, c.play ? (Rgb{181, 83, 42}) : (Rgb{42, 39, 34}));
        // Retry follows from the status alone, whatever the facts say, so enabling Play offline
        // must not hide it.
        EXPECT_EQ(screen.retry_shown, is_failure(c.status)) << "Retry stays beside offline play";
    }
    // The failure and its detail stay shown beside offline play.
    const Screen screen = describe_screen(Unreachable{"timed out"}, offline, std::nullopt, "Quenwold");
    EXPECT_EQ(screen.status_line, "Can't reach the Quenwold server");
    EXPECT_EQ(screen.status_colour, error_text);
    EXPECT_EQ(screen.detail, "timed out");
}

TEST(DescribeScreen, NotesFromTheMomentTheManifestVerifies) {
    // The notes in the facts have three states. Unset means that no manifest has verified and
    // shows nothing, empty gives the "No notes" sentence, and text is shown as it is. An UpToDate
    // status overrides them with its own.
    RunFacts verified;
    verified.notes = "Fixed the bridge.";
    EXPECT_EQ(describe_screen(Checking{}, verified, std::nullopt, "Quenwold").notes, "Fixed the bridge.");
    EXPECT_EQ(describe_screen(Downloading{1, 2}, verified, std::nullopt, "Quenwold").notes,
              "Fixed the bridge.");
    // Up to date shows its own: an older replayed release leaves the installed one's.
    EXPECT_EQ(describe_screen(UpToDate{"1.0", "Old notes."}, verified, std::nullopt, "Quenwold").notes,
              "Old notes.");
    verified.notes = "";
    EXPECT_EQ(describe_screen(Downloading{1, 2}, verified, std::nullopt, "Quenwold").notes,
              "No notes for this version.");
    EXPECT_EQ(describe_screen(Downloading{1, 2}, RunFacts{}, std::nullopt, "Quenwold").notes, "")
        << "notes before any manifest verified";
}

TEST(DescribeScreen, TheProgressLineUnderTheBar) {
    const ProgressEstimate estimate{2'400'000.0, 65};
    // Held empty until the estimate means something, so nothing moves when it comes.
    EXPECT_EQ(describe_screen(Downloading{1, 2}, RunFacts{}, std::nullopt, "Quenwold").progress_line, "");
    EXPECT_EQ(describe_screen(Downloading{1, 2}, RunFacts{}, estimate, "Quenwold").progress_line,
              "2.4 MB/s, 1 min 5 s left");
    // Outside a download the line is absent rather than empty, even when an estimate is passed in.
    // An empty line still takes up its place, an absent one does not.
    EXPECT_EQ(describe_screen(UpToDate{"1", ""}, RunFacts{}, estimate, "Quenwold").progress_line,
              std::nullopt);
    // The status line doesn't change with the estimate. Done is cut to whole megabytes and the
    // total is rounded up, so 1 of 2 bytes reads 0 of 1 MB beside 50%.
    EXPECT_EQ(describe_screen(Downloading{1, 2}, RunFacts{}, estimate, "Quenwold").status_line,
              "Downloading update... 50% (0 of 1 MB)");
}

TEST(DescribeScreen, FailedGameStartReadsAsAFailure) {
    // A game that won't start is reported through the same Failed status as an update, so the
    // player has to go through Retry before Play is enabled again.
    const Screen screen =
        describe_screen(Failed{"the game would not start: Permission denied (os error 13)"}, "Quenwold");
    EXPECT_EQ(screen.status_line,
              "The update failed: the game would not start: Permission denied (os error 13)");
    EXPECT_EQ(screen.status_colour, error_text);
    EXPECT_FALSE(screen.play.enabled);
    EXPECT_TRUE(screen.retry_shown);
}

// The Beta box only in a build that offers the beta, ticked by the player's
// channel, and taking clicks only where a run has ended.
TEST(DescribeScreen, TheBetaBoxWhereTheBuildOffersIt) {
    struct Case {
        Status status;
        std::optional<bool> beta;
        std::optional<Screen::BetaBox> box;
    };
    // No choice passed in means no box, whatever the status. Otherwise the first flag of the box
    // repeats the choice, and the second is true only for UpToDate and the failures. While a run
    // is going the box stays visible with its tick but takes no clicks.
    const Case cases[] = {
        {UpToDate{"1", ""}, std::nullopt, std::nullopt},
        {Failed{"x"}, std::nullopt, std::nullopt},
        {UpToDate{"1", ""}, false, Screen::BetaBox{false, true}},
        {UpToDate{"1", ""}, true, Screen::BetaBox{true, true}},
        {Failed{"x"}, true, Screen::BetaBox{true, true}},
        {Unreachable{"timed out"}, false, Screen::BetaBox{false, true}},
        {Unsigned{}, false, Screen::BetaBox{false, true}},
        {Checking{}, true, Screen::BetaBox{true, false}},
        {Downloading{1, 2}, false, Screen::BetaBox{false, false}},
        {UpdatingLauncher{}, false, Screen::BetaBox{false, false}},
    };
    for (const Case& c : cases) {
        const Screen screen = describe_screen(c.status, RunFacts{}, std::nullopt, "Quenwold", c.beta);
        EXPECT_EQ(screen.beta, c.box) << screen.status_line;
        // Nothing else of the screen depends on it.
        Screen without = describe_screen(c.status, RunFacts{}, std::nullopt, "Quenwold");
        without.beta = screen.beta;
        EXPECT_EQ(without.status_line, screen.status_line);
        EXPECT_EQ(without.retry_shown, screen.retry_shown);
        EXPECT_EQ(without.play.enabled, screen.play.enabled);
    }
}

TEST(ProgressFraction, FullWhenNothingToFetchOrOverrun) {
    struct FractionCase {
        std::uint64_t done, total;
        float fraction;
    };
    // A total of zero needs its own answer: as floats, 0 / 0 is NaN and 7 / 0 is infinity. A count
    // above the total is held at 1, so the bar can't run past its end.
    const FractionCase cases[] = {
        {0, 0, 1.0f},
        {7, 0, 1.0f},
        {0, 10, 0.0f},
        {1, 4, 0.25f},
        {10, 10, 1.0f},
        {11, 10, 1.0f},
        {UINT64_MAX, 1, 1.0f},
        // Both sides go to f32 before dividing: 16777217 becomes 16777216, so
        // this is not the f64 quotient rounded to f32 (0.99999994).
        {16777217, 16777218, 16777216.0f / 16777218.0f},
    };
    for (auto [done, total, fraction] : cases)
        EXPECT_EQ(progress_fraction(done, total), fraction) << done << " of " << total;
}

TEST(DescribeScreen, ProgressIsClampedWhileTheTextIsNot) {
    // The same numbers give two results: 3,000,000 of 2,000,000 fills the bar at 1.0, while the
    // text keeps the true 150%.
    const Screen screen = describe_screen(Downloading{3'000'000, 2'000'000}, "Quenwold");
    EXPECT_EQ(screen.progress, 1.0f);
    EXPECT_EQ(screen.status_line, "Downloading update... 150% (3 of 2 MB)");
    // Exact comparison is fine for a third, because the expected value comes from the same float
    // division.
    EXPECT_EQ(describe_screen(Downloading{1, 3}, "Quenwold").progress, 1.0f / 3.0f);
}

}  // namespace
}  // namespace quenwold
