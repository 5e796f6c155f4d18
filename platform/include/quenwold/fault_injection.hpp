#pragma once
// Injected I/O faults, for tests: the backends ask injected_fault before each
// write, rename, flush, copy and folder creation. The shipped library answers
// "none" (no_fault_injection.cpp); a test program that links the
// quenwold::platform_faults objects gets the counting version below instead,
// as an object file of its own takes precedence over the library's member.

#include <cstdint>

namespace quenwold::platform {

enum class FaultOperation { write, rename, flush, copy, create_dir };

// The error number (errno, or a Windows error code) the operation fails with
// instead of being done, or 0 when it is to be done.
int injected_fault(FaultOperation op);

namespace faults {

// From now on the nth operation (counting from 1) of this kind fails, and no
// other; every count starts again at 0. Safe from any thread.
void fail_nth(FaultOperation op, std::uint64_t n);
// No operation fails any more.
void disarm();
// Operations of this kind asked about since the last fail_nth or disarm.
std::uint64_t count(FaultOperation op);
// Whether the armed fault has been injected.
bool fired();

}  // namespace faults
}  // namespace quenwold::platform
