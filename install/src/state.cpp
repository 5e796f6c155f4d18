/*
 * Keeps the install state, the current and previous values, as a small JSON file under the install
 * root. state_text and parse_state convert between State and text, and the load, read and save
 * functions put file access around them. Text that does not parse counts as an empty state.
 */
#include "quenwold/install/state.hpp"

#include "quenwold/install/atomic.hpp"
#include "quenwold/install/json.hpp"
#include "quenwold/install/layout.hpp"

namespace quenwold {
namespace {

using json::Presence;

// The position here is the field number parse_state receives: 0 is current, anything else
// previous.
constexpr json::Field state_fields[] = {{"current", Presence::Optional}, {"previous", Presence::Optional}};

std::string value_text(const std::optional<std::string>& value) {
    return value ? json::quoted(*value) : "null";
}

}  // namespace

std::string state_text(const State& state) {
    return "{\n  \"current\": " + value_text(state.current) +
           ",\n  \"previous\": " + value_text(state.previous) + "\n}";
}

std::optional<State> parse_state(std::string_view text) {
    json::Reader r(text);
    State state;
    auto read = r.read_record({"struct State", state_fields}, [&](std::size_t field) -> json::Result<void> {
        auto value = r.read_optional_string();
        if (!value) return unexpected(std::move(value).error());
        (field == 0 ? state.current : state.previous) = std::move(*value);
        return {};
    });
    // finish must succeed as well, so a good record alone is not enough.
    if (!read || !r.finish()) return std::nullopt;
    return state;
}

// Every read failure gives an empty state here; read_state is the variant that reports one.
State load_state(const platform::Path& install_root) {
    auto text = platform::read_file(install_root / state_file_name);
    if (!text) return {};
    return parse_state(*text).value_or(State{});
}

Expected<State, std::string> read_state(const platform::Path& install_root) {
    const platform::Path file = install_root / state_file_name;
    auto text = platform::read_file(file);
    if (!text) {
        // A file that is not there is an empty state, while one that exists but can't be read is
        // an error, so the two are not confused.
        if (!platform::exists(file)) return State{};
        return unexpected(platform::display(file) + ": " + text.error());
    }
    return parse_state(*text).value_or(State{});
}

Expected<void, std::string> save_state(const platform::Path& install_root, const State& state) {
    return write_file_atomic(install_root / state_file_name, state_text(state));
}

}  // namespace quenwold
