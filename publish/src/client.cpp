#include "client.hpp"

#include "quenwold/client/fetch.hpp"
#include "settings.hpp"

namespace quenwold::publish {

Expected<std::unique_ptr<Fetcher>, std::string> launcher_client(std::string base_url,
                                                                std::optional<std::string> roots) {
    ClientSettings client{
        .base_url = std::move(base_url),
        .ca_bundle = roots ? std::move(*roots) : std::string(settings::ca_bundle),
    };
    return std::unique_ptr<Fetcher>(std::make_unique<CurlFetcher>(std::move(client)));
}

}  // namespace quenwold::publish
