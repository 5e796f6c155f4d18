#pragma once
// The update server client: HTTPS GETs with libcurl, over connections kept
// for the fetcher's life.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwold/install/fetcher.hpp"

namespace quenwold {

struct ClientSettings {
    std::string base_url;   // ends with "/"; a name is appended unchanged
    std::string ca_bundle;  // PEM text: the only trusted roots
    long connect_timeout_ms = 15'000;
    // The run's current file fails when all its transfers together receive
    // nothing this long, or less than the floor on average over the window.
    long stall_timeout_ms = 30'000;
    long low_speed_bytes_per_second = 1024;
    long low_speed_window_ms = 60'000;
    // Several files at once: as many streams on one HTTP/2 connection, spread
    // over at most this many connections to a server that offers only HTTP/1.1.
    long max_transfers = 64;
    long max_connections = 8;
    // A file's transfer cut by the network is resumed from where it stopped
    // after each of these pauses in turn, then it fails.
    std::vector<long> resume_pauses_ms = {1'000, 4'000, 16'000};
};

// Added to a failure that a wrong local clock would explain.
inline constexpr std::string_view clock_question = " (is this computer's clock right?)";

// The settings this launcher was built with.
ClientSettings built_in_client_settings();

// One fetcher serves one update run: it keeps its connections between files.
class CurlFetcher final : public Fetcher {
public:
    explicit CurlFetcher(ClientSettings settings);
    ~CurlFetcher() override;
    using Fetcher::fetch;
    Expected<Bytes, std::string> fetch(std::string_view name, const OnBytes& on_bytes,
                                       std::uint64_t limit) override;
    void fetch_each(Downloads& downloads) override;
    std::optional<std::int64_t> answer_date() const override { return answer_date_; }

private:
    struct Session;
    bool start_session();
    void run(Downloads& downloads, long at_once, bool resume_cuts);

    ClientSettings settings_;
    std::unique_ptr<Session> session_;
    std::optional<std::int64_t> answer_date_;
};

}  // namespace quenwold
