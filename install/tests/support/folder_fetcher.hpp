#pragma once
// A Fetcher over a local folder laid out like the update server: names are
// paths under the folder ("manifest.json", "files/<sha256>").

#include <algorithm>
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

    // Bodies in the same few pieces, one file after another; a range is
    // honoured as a server with range support would.
    void fetch_each(Downloads& downloads) override {
        for (std::size_t i = 0; i < downloads.count() && i < downloads.wanted(); ++i) {
            for (bool again = true; again && i < downloads.wanted();) {
                auto body = fetch(downloads.name(i), [](std::uint64_t) {});
                if (!body) {
                    again = downloads.on_end(i, unexpected(std::move(body).error()));
                    continue;
                }
                const std::uint64_t from = std::min<std::uint64_t>(downloads.resume_from(i), body->size());
                downloads.on_body_start(i, from);
                std::string_view rest = body->view().substr(from);
                const std::size_t piece = rest.size() / 3 + 1;
                bool taken = true;
                while (taken && !rest.empty()) {
                    const std::string_view now = rest.substr(0, piece);
                    taken = downloads.on_piece(i, {now.data(), now.size()});
                    rest.remove_prefix(now.size());
                }
                again = downloads.on_end(
                    i, taken ? Expected<void, std::string>{} : unexpected(std::string("write refused")));
            }
        }
    }

    std::vector<std::string> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    // What the server's Date header says, for every answer.
    std::optional<std::int64_t> date;
    std::optional<std::int64_t> answer_date() const override { return date; }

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
