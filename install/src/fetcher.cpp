#include "quenwold/install/fetcher.hpp"

namespace quenwold {

void Fetcher::fetch_each(Downloads& downloads) {
    for (std::size_t i = 0; i < downloads.count() && i < downloads.wanted(); ++i) {
        auto body = fetch(downloads.name(i), [](std::uint64_t) {});
        if (!body) {
            downloads.on_end(i, unexpected(std::move(body).error()));
            continue;
        }
        // A refused piece ends the transfer; the downloads know why.
        if (!body->empty() && !downloads.on_piece(i, {body->data(), body->size()}))
            downloads.on_end(i, unexpected(std::string("the body was not taken")));
        else
            downloads.on_end(i, {});
    }
}

}  // namespace quenwold
