#pragma once

#include "quenwold/platform.hpp"

namespace quenwold::testing {

// Whether this system starts "#!/bin/sh" scripts as programs, which the tests
// of started processes use as their stand-in programs.
inline bool starts_shell_scripts(const platform::Path& scratch_folder) {
    const platform::Path probe = scratch_folder / "probe.sh";
    if (!platform::write_file(probe, "#!/bin/sh\nexit 0\n")) return false;
    // Left in place: the script may not have run yet, and the folder goes with the test.
    return platform::start_process(probe, {}, std::nullopt).has_value();
}

}  // namespace quenwold::testing
