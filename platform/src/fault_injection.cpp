// The counting fault injection of the tests (see fault_injection.hpp).
#include "quenwold/fault_injection.hpp"

#include <array>
#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace quenwold::platform {
namespace {

constexpr std::size_t kinds = 5;
std::array<std::atomic<std::uint64_t>, kinds> counts{};
std::atomic<int> armed_kind{-1};
std::atomic<std::uint64_t> armed_n{0};
std::atomic<bool> injected{false};

// What the system would say: a full disk for what writes bytes, a failed
// device for the rest.
int error_for(FaultOperation op) {
#ifdef _WIN32
    return op == FaultOperation::write || op == FaultOperation::copy ? ERROR_DISK_FULL : ERROR_GEN_FAILURE;
#else
    return op == FaultOperation::write || op == FaultOperation::copy ? ENOSPC : EIO;
#endif
}

}  // namespace

int injected_fault(FaultOperation op) {
    const auto kind = static_cast<int>(op);
    const std::uint64_t n = counts[static_cast<std::size_t>(kind)].fetch_add(1) + 1;
    if (armed_kind.load() != kind || armed_n.load() != n) return 0;
    injected.store(true);
    return error_for(op);
}

namespace faults {

void fail_nth(FaultOperation op, std::uint64_t n) {
    armed_kind.store(-1);
    for (auto& c : counts) c.store(0);
    injected.store(false);
    armed_n.store(n);
    armed_kind.store(n == 0 ? -1 : static_cast<int>(op));
}

void disarm() { fail_nth(FaultOperation::write, 0); }

std::uint64_t count(FaultOperation op) { return counts[static_cast<std::size_t>(op)].load(); }

bool fired() { return injected.load(); }

}  // namespace faults
}  // namespace quenwold::platform
