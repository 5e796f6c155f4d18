#pragma once
// The launcher's own HTTPS client, for checking a live update server.

#include <memory>
#include <optional>
#include <string>

#include "quenwold/expected.hpp"
#include "quenwold/install/fetcher.hpp"

namespace quenwold::publish {

// A client for base_url that trusts the roots built into the launcher or,
// when given, the PEM text roots instead. Fails when this build of the tool
// has no client (it was built without the launcher).
Expected<std::unique_ptr<Fetcher>, std::string> launcher_client(std::string base_url,
                                                                std::optional<std::string> roots);

}  // namespace quenwold::publish
