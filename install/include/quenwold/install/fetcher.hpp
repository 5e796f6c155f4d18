#pragma once
// The one way files come from the update server.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"
#include "quenwold/install/bytes.hpp"

namespace quenwold {

// Called after each received piece with the bytes of this body received so far.
using OnBytes = std::function<void(std::uint64_t received)>;

class Fetcher {
public:
    virtual ~Fetcher() = default;
    // name is relative to the server's base URL ("manifest.json", "files/<sha256>").
    // Returns the whole body, or one line of error text.
    virtual Expected<Bytes, std::string> fetch(std::string_view name, const OnBytes& on_bytes) = 0;
};

}  // namespace quenwold
