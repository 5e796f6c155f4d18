#include <gtest/gtest.h>

#include "quenwold/install/layout.hpp"

namespace quenwold {
namespace {

TEST(PartialPath, ReplacesTheLastExtension) {
    struct Case {
        const char* target;
        const char* partial;
    };
    constexpr Case cases[] = {
        {"data.pak", "data.part"},   {"README", "README.part"},           {"a.tar.gz", "a.tar.part"},
        {".cfg", ".cfg.part"},       {"paks/data.pak", "paks/data.part"}, {"launcher.json", "launcher.part"},
        {"bin/README", "bin/README.part"},
    };
    for (auto [target, partial] : cases) EXPECT_EQ(partial_path(target), Path(partial)) << target;
}

}  // namespace
}  // namespace quenwold
