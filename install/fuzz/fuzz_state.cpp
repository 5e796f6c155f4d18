// Any bytes as launcher.json: no crash, and whatever is read back is written
// out and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenwold/install/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = quenwold::parse_state(std::string_view(reinterpret_cast<const char*>(data), size));
    if (state && quenwold::parse_state(quenwold::state_text(*state)) != state) std::abort();
    return 0;
}
