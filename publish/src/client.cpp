#include "client.hpp"

#include "fetch.hpp"

namespace quenwold::publish {

Expected<std::unique_ptr<Fetcher>, std::string> launcher_client(std::string base_url,
                                                                std::optional<std::string> roots) {
    ClientSettings settings = built_in_client_settings();
    settings.base_url = std::move(base_url);
    if (roots) settings.ca_bundle = std::move(*roots);
    return std::unique_ptr<Fetcher>(std::make_unique<CurlFetcher>(std::move(settings)));
}

}  // namespace quenwold::publish
