/*
 * Turns a status into the one line the player reads, and guards the cell that the window and the
 * update runs share. Readers get copies made under the cell's lock, so they can format or draw
 * without holding it. Status and facts are written under separate locks, so a view taken between
 * two writes pairs a new one with an old one.
 */
#include "status.hpp"

#include <string>

#include "quenwold/install/status_texts.hpp"

namespace quenwold {
namespace {

// done * 100 must not overflow for any u64.
__extension__ typedef unsigned __int128 Wide;

std::string downloading_text(const Downloading& d) {
    // Integer arithmetic, not clamped: a manifest whose sizes understate the
    // files shows more than 100 %. Megabytes are decimal.
    std::uint64_t percent = d.total == 0 ? 100 : static_cast<std::uint64_t>(Wide(d.done) * 100 / d.total);
    // Done rounds down and total rounds up: 1,999,999 of 2,000,001 bytes reads 99% (1 of 3 MB).
    // Adding the 1 after dividing cannot overflow.
    std::uint64_t done_mb = d.done / 1'000'000;
    std::uint64_t total_mb = d.total / 1'000'000 + (d.total % 1'000'000 != 0 ? 1 : 0);
    return "Downloading update... " + std::to_string(percent) + "% (" + std::to_string(done_mb) + " of " +
           std::to_string(total_mb) + " MB)";
}

// Merges the lambdas' call operators into one overload set; a Status alternative without a lambda
// fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string status_text(const Status& status, std::string_view game) {
    // std::visit needs one return type from all the lambdas, hence the explicit std::string on
    // those returning literals.
    return std::visit(
        Overloaded{
            [](const Checking&) -> std::string { return "Checking for updates..."; },
            [](const UpdatingLauncher&) -> std::string { return "Updating the launcher..."; },
            [](const Downloading& d) { return downloading_text(d); },
            [](const UpToDate& u) { return "Up to date (version " + u.version + ")"; },
            [&](const Unreachable&) { return unreachable_text(game); },
            [&](const Unsigned&) { return unsigned_text(game); },
            [](const Failed& f) { return std::string(failed_prefix) + f.message; },
            [](const StartingNewLauncher&) -> std::string { return "Starting the new launcher..."; },
        },
        status);
}

bool is_failure(const Status& status) {
    return std::holds_alternative<Unreachable>(status) || std::holds_alternative<Unsigned>(status) ||
           std::holds_alternative<Failed>(status);
}

Status snapshot(StatusCell& cell) {
    std::lock_guard guard(cell.lock);
    return cell.current;
}

void replace_status(StatusCell& cell, Status status) {
    std::lock_guard guard(cell.lock);
    cell.current = std::move(status);
}

CellView view(StatusCell& cell) {
    std::lock_guard guard(cell.lock);
    return {cell.current, cell.facts};
}

// The callback runs with the lock held: calling snapshot, view or replace_status on the same cell
// from it would lock the non-recursive mutex twice.
void change_facts(StatusCell& cell, const std::function<void(RunFacts&)>& change) {
    std::lock_guard guard(cell.lock);
    change(cell.facts);
}

}  // namespace quenwold
