#pragma once
// The update server client: HTTPS GETs with libcurl, over connections kept
// for the fetcher's life.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwold/install/fetcher.hpp"
#include "quenwold/install/scheduler.hpp"
#include "quenwold/install/transport.hpp"

namespace quenwold {

struct ClientSettings {
    std::string base_url;   // ends with "/"; a name is appended unchanged
    std::string ca_bundle;  // PEM text: the only trusted roots
    long connect_timeout_ms = 15'000;
    // The scheduler's limits (FetchRules tells what they mean).
    long stall_timeout_ms = 30'000;
    long low_speed_bytes_per_second = 1024;
    long low_speed_window_ms = 60'000;
    // Several files at once: as many streams on one HTTP/2 connection, spread
    // over at most this many connections to a server that offers only HTTP/1.1.
    long max_transfers = 64;
    long max_connections = 8;
    std::vector<long> resume_pauses_ms = {1'000, 4'000, 16'000};
};

// Added to a failure that a wrong local clock would explain.
inline constexpr std::string_view clock_question = " (is this computer's clock right?)";

// The bytes over HTTPS: one transport serves one update run and keeps its
// connections between files. It names every failure in one line of text.
class CurlTransport final : public Transport {
public:
    // lane: which of the transports that work at once on threads of their own it is.
    explicit CurlTransport(ClientSettings settings, std::size_t lane = 0);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    Expected<void, std::string> start(TransferId id, std::string_view name, std::uint64_t from) override;
    void stop(TransferId id) override;
    Expected<bool, std::string> perform(TransferEvents& events) override;
    void wait(std::chrono::milliseconds longest) override;

    // The Date header of the last answer that ended, in seconds since 1970 UTC.
    std::optional<std::int64_t> answer_date() const { return answer_date_; }
    void forget_answer_date() {
        answer_date_.reset();
        answer_validators_ = {};
        answer_status_ = 0;
    }
    // Of the last answer that ended: its validators and status.
    const Validators& answer_validators() const { return answer_validators_; }
    long answer_status() const { return answer_status_; }
    // Whole requests started from now on carry these validators, so that a
    // server whose file still has them answers 304; nothing stops that.
    void ask_if_changed(std::optional<Validators> held) { condition_ = std::move(held); }
    // The most connections it opens to the server from now on.
    void limit_connections(long connections);

private:
    struct Session;
    bool start_session();

    ClientSettings settings_;
    std::size_t lane_ = 0;
    std::unique_ptr<Session> session_;
    std::optional<std::int64_t> answer_date_;
    Validators answer_validators_;
    long answer_status_ = 0;
    std::optional<Validators> condition_;
};

// One fetcher serves one update run: the scheduler's rules over one
// transport, and over lanes beside it for many bodies at once.
class CurlFetcher final : public Fetcher {
public:
    explicit CurlFetcher(ClientSettings settings);
    using Fetcher::fetch;
    Expected<Bytes, std::string> fetch(std::string_view name, const OnBytes& on_bytes,
                                       std::uint64_t limit) override;
    Expected<Bytes, std::string> fetch_if_changed(std::string_view name, const Validators& held,
                                                  std::uint64_t limit) override;
    void fetch_each(Downloads& downloads) override;
    std::optional<std::int64_t> answer_date() const override { return transport_.answer_date(); }
    Validators answer_validators() const override { return transport_.answer_validators(); }
    bool answer_unchanged() const override { return transport_.answer_status() == 304; }

private:
    FetchRules rules_;
    ClientSettings settings_;
    CurlTransport transport_;
    std::vector<std::unique_ptr<CurlTransport>> lanes_;  // besides transport_, kept with their connections
};

}  // namespace quenwold
