/*
 * Fetches the wanted downloads one after another, each body held whole in memory before it is
 * passed on.
 */
#include "quenwold/install/fetcher.hpp"

namespace quenwold {

void Fetcher::fetch_each(Downloads& downloads) {
    for (std::size_t i = 0; i < downloads.count() && i < downloads.wanted(); ++i) {
        bool again = true;
        // on_end decides whether the same file is fetched again, from its start; wanted is asked
        // each time because a stop can drop it to 0.
        while (again && i < downloads.wanted()) {
            auto body = fetch(downloads.name(i), [](std::uint64_t) {});
            if (!body) {
                again = downloads.on_end(i, unexpected(std::move(body).error()));
                continue;
            }
            downloads.on_body_start(i, 0);
            // A refused piece ends the transfer; the downloads know why.
            if (!body->empty() && !downloads.on_piece(i, {body->data(), body->size()}))
                again = downloads.on_end(i, unexpected(std::string("the body was not taken")));
            else
                again = downloads.on_end(i, {});
        }
    }
}

}  // namespace quenwold
