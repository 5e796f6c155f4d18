/*
 * Puts one table of byte strings through utf8_lossy and is_utf8, checking the repaired text and
 * that a string counts as valid exactly when the repair changes nothing.
 */
#include <gtest/gtest.h>

#include "quenwold/platform.hpp"

namespace quenwold::platform {
namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char* name;
        std::string in, out;
    };
    // A cut-off sequence that was valid so far becomes one U+FFFD: e2 82 gives one. Where the
    // second byte is already impossible, as in e0 80 80, the lead byte and each byte after it are
    // replaced singly, which gives three.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "00ff\n", "00ff\n"},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"stray continuation byte",
         "a\x80"
         "b",
         "a" + fffd + "b"},
        {"truncated at the end", "a\xe2\x82", "a" + fffd},
        {"truncated before ascii",
         "\xe2\x82"
         "A",
         fffd + "A"},
        {"truncated before a lead byte", "\xf0\x9f\xc3\xa9", fffd + "\xc3\xa9"},
        {"overlong two bytes", "\xc0\x80", fffd + fffd},
        {"overlong three bytes", "\xe0\x80\x80", fffd + fffd + fffd},
        {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"invalid lead bytes", "\xff\xfe\xf5", fffd + fffd + fffd},
        {"nul is text", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
        EXPECT_EQ(is_utf8(c.in), c.in == c.out) << c.name;
    }
}

}  // namespace
}  // namespace quenwold::platform
