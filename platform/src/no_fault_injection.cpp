// Alone in its file, so that a test program's own definition replaces it.
#include "quenwold/fault_injection.hpp"

namespace quenwold::platform {

int injected_fault(FaultOperation) { return 0; }

}  // namespace quenwold::platform
