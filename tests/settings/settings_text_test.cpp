// Settings whose texts C++ would read otherwise, as the build wrote them
// (tests/settings/CMakeLists.txt gives the same texts to the build step).
#include <gtest/gtest.h>

#include <string_view>

#include "settings.hpp"

namespace quenwold {
namespace {

TEST(GeneratedSettings, HoldTheirTextsExactly) {
    EXPECT_EQ(settings::update_base_url, "https://cdn.example.com/a\"b\\0c;d${e}'f\n\tg\\\"\xc3\xbc/");
    EXPECT_EQ(settings::manifest_key, "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(settings::ca_bundle, "-----BEGIN \"quoted\" \\ bundle-----\n");
    EXPECT_EQ(settings::min_serial, 18446744073709551615u);
}

}  // namespace
}  // namespace quenwold
