// The tool built without the launcher (QUENWOLD_BUILD_LAUNCHER=OFF) has no
// HTTPS client to check a live server with.
#include "client.hpp"

namespace quenwold::publish {

Expected<std::unique_ptr<Fetcher>, std::string> launcher_client(std::string, std::optional<std::string>) {
    return unexpected(
        std::string("this quenwold-publish was built without the launcher, so it has no HTTPS client; "
                    "build it with QUENWOLD_BUILD_LAUNCHER=ON to check a server"));
}

}  // namespace quenwold::publish
