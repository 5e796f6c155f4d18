/*
 * Writes through init_log and log_line and then reads the files back from disk to check their
 * form, their rotation and their behaviour under threads. The fixture points QUENWOLD_HOME at a
 * fresh folder, which must happen before init_log picks the place. Each call of init_log stands
 * for one start of the launcher, so a single process can act out several runs. The last test gives
 * a home that cannot be created and expects logging to do nothing.
 */
#include "quenwold/install/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "quenwold/install/layout.hpp"
#include "support/temp_dir.hpp"

namespace quenwold {
namespace {

using testing::read_all;
using testing::ScopedEnv;
using testing::TempDir;

// The newline at the end of the text yields no extra empty line, so the size equals the number of
// lines written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The message of a "{seconds} {message}" line; checks the time's form on the way.
std::string message_of(const std::string& line) {
    static const std::regex form("(0|[1-9][0-9]*) (.*)");
    std::smatch m;
    // The bad line itself is returned, so the comparison in the caller fails and shows it. "7 x"
    // gives "x", while "07 x" is malformed because of the leading zero.
    if (!std::regex_match(line, m, form)) return "<malformed: " + line + ">";
    return m[2];
}

class LogTest : public ::testing::Test {
protected:
    // The order of the members matters: env reads home's path while being built, and on the way
    // out env is destroyed before home.
    TempDir home;
    ScopedEnv env{"QUENWOLD_HOME", home.path().string()};
    Path logs = home / "logs";
};

TEST_F(LogTest, FirstStartCreatesTheFolderAndWritesTimedLines) {
    init_log("Quenwold");
    // Taken before the first line is written, so the time in that line cannot be smaller.
    auto before = platform::unix_time_seconds();
    log_line("launcher 0.1.0");
    log_line("two\nlines");
    std::string text = read_all(logs / "launcher.log");
    ASSERT_TRUE(text.ends_with("\n")) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(message_of(lines[0]), "launcher 0.1.0");
    // stoull stops at the blank, so this compares only the seconds at the front of the line.
    EXPECT_GE(std::stoull(lines[0]), before);
    EXPECT_EQ(message_of(lines[1]), "two");
    EXPECT_EQ(lines[2], "lines");  // the second line of a message carries no time
    // A first start has no earlier log to move aside, so launcher.log is alone in the folder.
    EXPECT_EQ(platform::list_dir(logs)->size(), 1u);
}

TEST_F(LogTest, SixStartsKeepThisRunAndTheFourBefore) {
    for (int start = 1; start <= 6; ++start) {
        init_log("Quenwold");
        log_line("start " + std::to_string(start));
    }
    // Six starts leave five files: the sixth moves the older logs up by one, and the log of start
    // 1 is dropped.
    EXPECT_EQ(platform::list_dir(logs)->size(), 5u);
    struct Case {
        const char* file;
        const char* message;
    };
    constexpr Case cases[] = {
        {"launcher.log", "start 6"},   {"launcher.1.log", "start 5"}, {"launcher.2.log", "start 4"},
        {"launcher.3.log", "start 3"}, {"launcher.4.log", "start 2"},
    };
    for (auto [file, message] : cases) {
        auto lines = lines_of(read_all(logs / file));
        ASSERT_EQ(lines.size(), 1u) << file;
        EXPECT_EQ(message_of(lines[0]), message) << file;
    }
}

TEST_F(LogTest, LinesOfTwoThreadsNeverInterleave) {
    init_log("Quenwold");
    auto writer = [](char c) {
        // Each line repeats one letter 200 times, so a line mixed from both threads matches
        // neither expected text, and the count of 4000 shows that none was lost or split.
        for (int i = 0; i < 2000; ++i) log_line(std::string(200, c));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    auto lines = lines_of(read_all(logs / "launcher.log"));
    ASSERT_EQ(lines.size(), 4000u);
    for (const auto& line : lines) {
        std::string m = message_of(line);
        EXPECT_TRUE(m == std::string(200, 'a') || m == std::string(200, 'b')) << line;
    }
}

TEST_F(LogTest, AnOpenLogMovedAsideKeepsReceivingLines) {
    init_log("Quenwold");
    log_line("first run");
    // Moves the file under the running log. The next line has to follow it to the new name, which
    // means the log writes to the file it has open and does not look up launcher.log again.
    ASSERT_TRUE(platform::move_over(logs / "launcher.log", logs / "launcher.1.log"));
    log_line("still first run");
    auto lines = lines_of(read_all(logs / "launcher.1.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[1]), "still first run");
}

TEST(LogWithoutFolder, AnUncreatableHomeMeansNoLogAnywhere) {
    TempDir dir;
    ASSERT_TRUE(platform::write_file(dir / "file", "not a folder"));
    // The parent of this home is an ordinary file, so no folder can be made there, whatever the
    // permissions are.
    ScopedEnv env("QUENWOLD_HOME", (dir / "file" / "home").string());
    init_log("Quenwold");
    log_line("lost");  // must not fail or crash
    EXPECT_FALSE(platform::exists(dir / "file" / "home"));
    EXPECT_EQ(platform::list_dir(dir.path())->size(), 1u);
}

}  // namespace
}  // namespace quenwold
