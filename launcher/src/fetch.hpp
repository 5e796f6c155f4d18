#pragma once
// The update server client: one HTTPS GET per file, with libcurl.

#include <string>

#include "quenwold/install/fetcher.hpp"

namespace quenwold {

struct ClientSettings {
    std::string base_url;   // ends with "/"; a name is appended unchanged
    std::string ca_bundle;  // PEM text: the only trusted roots
    long connect_timeout_ms = 15'000;
    long stall_timeout_ms = 30'000;  // a transfer that receives nothing this long fails
};

// The settings this launcher was built with.
ClientSettings built_in_client_settings();

class CurlFetcher final : public Fetcher {
public:
    explicit CurlFetcher(ClientSettings settings);
    Expected<Bytes, std::string> fetch(std::string_view name, const OnBytes& on_bytes) override;

private:
    ClientSettings settings_;
};

}  // namespace quenwold
