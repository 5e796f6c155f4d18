#pragma once
// The one way files come from the update server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"
#include "quenwold/install/bytes.hpp"

namespace quenwold {

// What names one version of a file to the server that sent it: its ETag and
// Last-Modified, exactly as they came; "" for one it did not send.
struct Validators {
    std::string etag;
    std::string last_modified;
    bool empty() const { return etag.empty() && last_modified.empty(); }
    bool operator==(const Validators&) const = default;
};

// Called after each received piece with the bytes of this body received so far.
using OnBytes = std::function<void(std::uint64_t received)>;

// What the downloads made of a transfer that ended.
enum class Verdict {
    taken,   // the whole body, and it is the file
    failed,  // the file has failed; its reason is the downloads' own
    wrong,   // the whole body arrived and is not the file; what was held is gone
};

// Bodies to be streamed somewhere as they arrive, several at a time. The
// fetcher calls these one at a time unless concurrent() says otherwise,
// from the thread that called fetch_each or from threads of its own.
class Downloads {
public:
    virtual ~Downloads() = default;
    virtual std::size_t count() const = 0;
    // Relative to the server's base URL ("files/<sha256>").
    virtual std::string name(std::size_t index) const = 0;
    // Bytes of body index already held, from a transfer cut short: the
    // fetcher asks for the rest only (a range, in no content encoding).
    virtual std::uint64_t resume_from(std::size_t) const { return 0; }
    // Before the first piece of each answer for index: where in the file its
    // body begins. That is what the request asked for when the server sent
    // exactly the rest; 0 when it sent the whole file, and what was held must go.
    virtual void on_body_start(std::size_t, std::uint64_t) {}
    // The next piece of body index, after any content decoding. False stops
    // that transfer; the downloads keep their own reason.
    virtual bool on_piece(std::size_t index, std::span<const char> piece) = 0;
    // The transfer of index has ended: nothing when the whole body arrived,
    // otherwise the one-line fetch error. Called once per transfer that is
    // still wanted.
    virtual Verdict on_end(std::size_t index, Expected<void, std::string> result) = 0;
    // Index, whose body on_end found wrong, is not asked for again: it has failed.
    virtual void on_wrong_for_good(std::size_t index) = 0;
    // Transfers from this index on are no longer wanted (one before them has
    // failed): none is started, and those under way are dropped unreported.
    virtual std::size_t wanted()
        const = 0;  // True when the calls for different indexes may come at once, from
    // several threads; those for one index still come one at a time.
    virtual bool concurrent() const { return false; }
};

class Fetcher {
public:
    virtual ~Fetcher() = default;
    // name is relative to the server's base URL ("manifest.json", "files/<sha256>").
    // Returns the whole body, or one line of error text. A body that grows
    // past limit bytes (counted after decoding) fails as it arrives.
    virtual Expected<Bytes, std::string> fetch(std::string_view name, const OnBytes& on_bytes,
                                               std::uint64_t limit) = 0;
    Expected<Bytes, std::string> fetch(std::string_view name, const OnBytes& on_bytes) {
        return fetch(name, on_bytes, no_limit);
    }
    static constexpr std::uint64_t no_limit = ~std::uint64_t{0};

    // The Date header of the answer that the last fetch() received, in seconds
    // since 1970 UTC; nothing when it had none that could be read. It is the
    // server's word only: it may explain a refusal, never decide one.
    virtual std::optional<std::int64_t> answer_date() const { return std::nullopt; }

    // The same as fetch, asking the server to answer "not modified" when its
    // file still has these validators. Such an answer brings no body: the
    // fetch returns none, and answer_unchanged() tells it apart.
    virtual Expected<Bytes, std::string> fetch_if_changed(std::string_view name, const Validators& held,
                                                          std::uint64_t limit) {
        (void)held;
        return fetch(
            name, [](std::uint64_t) {}, limit);
    }
    // Of the last fetch's answer: its validators, and whether it said "not modified".
    virtual Validators answer_validators() const { return {}; }
    virtual bool answer_unchanged() const { return false; }

    // Streams every wanted body, several at a time where the fetcher can;
    // transfers start in index order. Returns when none is left under way.
    virtual void fetch_each(Downloads& downloads) = 0;
};

}  // namespace quenwold
