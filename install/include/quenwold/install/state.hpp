#pragma once
// The install state: which build is installed, and which one was before it.

#include <optional>
#include <string>

#include "quenwold/expected.hpp"
#include "quenwold/platform.hpp"

namespace quenwold {

struct State {
    std::optional<std::string> current;
    std::optional<std::string> previous;
    bool operator==(const State&) const = default;
};

// Never fails: a missing, unreadable or invalid launcher.json is the empty State.
State load_state(const platform::Path& install_root);
// What the installation decides on: a missing or invalid launcher.json is the
// empty State too, but one that is there and cannot be read (an I/O error, a
// lock, a loop of links) is an error naming it, "{path}: {system text}", so
// that no build is dropped for a State that was never read.
Expected<State, std::string> read_state(const platform::Path& install_root);
Expected<void, std::string> save_state(const platform::Path& install_root, const State& state);

// The exact text save_state writes, and the reader load_state uses.
std::string state_text(const State& state);
std::optional<State> parse_state(std::string_view text);

}  // namespace quenwold
