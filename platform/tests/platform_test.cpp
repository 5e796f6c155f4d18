/*
 * Checks that the text for system error 2 ends with its number.
 */
#include <gtest/gtest.h>

#include "quenwold/platform.hpp"

namespace quenwold::platform {
namespace {

TEST(OsErrorText, EndsWithTheNumber) {
    EXPECT_TRUE(os_error_text(2).ends_with(" (os error 2)")) << os_error_text(2);
}

}  // namespace
}  // namespace quenwold::platform
