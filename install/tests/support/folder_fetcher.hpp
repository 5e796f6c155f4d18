#pragma once
// A Fetcher over a local folder laid out like the update server: names are
// paths under the folder ("manifest.json", "files/<sha256>").

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenwold/install/fetcher.hpp"
#include "quenwold/install/hash.hpp"
#include "quenwold/install/scheduler.hpp"
#include "quenwold/platform.hpp"

namespace quenwold::testing {

class FolderFetcher final : public Fetcher {
public:
    explicit FolderFetcher(platform::Path root) : root_(std::move(root)) {}

    using Fetcher::fetch;
    Expected<Bytes, std::string> fetch(std::string_view name, const OnBytes& on_bytes,
                                       std::uint64_t limit) override {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard guard(lock_);
            requests_.emplace_back(name);
            hook = before_fetch;
            if (auto failure = failures.find(std::string(name)); failure != failures.end())
                return unexpected(failure->second);
        }
        if (hook) hook(name);
        auto body = platform::read_file(root_ / std::string(name));
        if (!body) return unexpected("HTTP status 404 for " + std::string(name));
        if (body->size() > limit)
            return unexpected("response body is too big: more than " + std::to_string(limit) + " bytes");
        // Reported in a few pieces with running totals, as a transfer would.
        const std::size_t piece = body->size() / 3 + 1;
        for (std::size_t received = piece; received < body->size(); received += piece) on_bytes(received);
        if (!body->empty()) on_bytes(body->size());
        return Bytes(*body);
    }

    // Bodies in the same few pieces, through the real scheduler; a range is
    // honoured as a server with range support would.
    void fetch_each(Downloads& downloads) override {
        Transport transport(*this);
        quenwold::fetch_each(transport, downloads, FetchRules{});
    }

    std::vector<std::string> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    // What the server's Date header says, for every answer.
    std::optional<std::int64_t> date;
    std::optional<std::int64_t> answer_date() const override { return date; }

    // Each transfer whole at the next perform, from the folder.
    class Transport final : public quenwold::Transport {
    public:
        explicit Transport(FolderFetcher& folder) : folder_(folder) {}
        Expected<void, std::string> start(TransferId id, std::string_view name, std::uint64_t from) override {
            auto body = folder_.fetch(name, [](std::uint64_t) {});
            if (!body) return unexpected(std::move(body).error());
            live_.push_back({id, std::move(*body), from});
            return {};
        }
        void stop(TransferId id) override {
            std::erase_if(live_, [&](const Live& l) { return l.id == id; });
        }
        Expected<bool, std::string> perform(TransferEvents& events) override {
            std::vector<Live> now;
            now.swap(live_);
            for (Live& l : now) {
                events.sent(l.id);
                if (l.from > l.body.size()) {
                    events.ended(l.id, TransferEnd{TransferEnd::Kind::failed, "http status: 416", 416});
                    continue;
                }
                const Answer answer{l.from > 0 ? 206L : 200L,
                                    l.from > 0 ? std::optional<std::uint64_t>(l.from) : std::nullopt, ""};
                std::string_view rest = l.body.view().substr(l.from);
                const std::size_t piece = rest.size() / 3 + 1;
                bool taken = true;
                while (taken && !rest.empty()) {
                    const std::string_view part = rest.substr(0, piece);
                    taken = events.piece(l.id, answer, {part.data(), part.size()});
                    rest.remove_prefix(part.size());
                }
                events.ended(l.id,
                             taken ? TransferEnd{TransferEnd::Kind::whole, "", answer.status}
                                   : TransferEnd{TransferEnd::Kind::stopped, "write refused", answer.status});
            }
            return !now.empty();
        }
        void wait(std::chrono::milliseconds) override {}

    private:
        struct Live {
            TransferId id;
            Bytes body;
            std::uint64_t from;
        };
        FolderFetcher& folder_;
        std::vector<Live> live_;
    };

    void clear_requests() {
        std::lock_guard guard(lock_);
        requests_.clear();
    }

    // Set these before the fetcher is used from another thread.
    std::map<std::string, std::string> failures;         // name -> the error text fetch returns
    std::function<void(std::string_view)> before_fetch;  // runs before each fetch, outside the lock

private:
    platform::Path root_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
};

// Puts content on the server under its SHA-256 and returns that hash.
inline std::string put_file(const platform::Path& server, std::string_view content) {
    std::string sha = sha256_hex(content);
    (void)platform::create_dirs(server / "files");
    (void)platform::write_file(server / "files" / sha, content);
    return sha;
}

}  // namespace quenwold::testing
