#pragma once
// What moves bytes from the update server: it starts and stops transfers and
// reports facts about each one, and decides nothing. What to ask for next,
// what a cut or a silence means and when to give up is the scheduler's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"

namespace quenwold {

using TransferId = std::uint64_t;

// What an answer says about its body, known from its first piece on.
struct Answer {
    long status = 0;
    std::optional<std::uint64_t> range_start;  // the first byte its Content-Range names
    std::string content_encoding;              // "" when it has none
};

// How a transfer ended, as the transport saw it.
struct TransferEnd {
    enum class Kind {
        whole,    // the whole answer arrived
        cut,      // the network cut it: the connection broke, or could not be made
        failed,   // the server, the proxy, TLS or the client refused it
        stopped,  // a piece was not taken
    };
    Kind kind = Kind::whole;
    std::string text;  // one line, for all but whole
    long status = 0;   // of the answer; 0 when none came
};

// Called by the transport on the thread that drives it, one at a time.
class TransferEvents {
public:
    virtual ~TransferEvents() = default;
    // The request is out: from now on the transfer counts as under way.
    virtual void sent(TransferId id) = 0;
    // Something other than body arrived (a header line, an error answer's body).
    virtual void heard(TransferId id) = 0;
    // The next piece of the body, after any content decoding. False stops the
    // transfer, which then ends as stopped.
    virtual bool piece(TransferId id, const Answer& answer, std::span<const char> piece) = 0;
    // Once per transfer that was not stopped with stop().
    virtual void ended(TransferId id, TransferEnd end) = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Asks for name (relative to the server's base URL) from byte `from` on:
    // the whole body, in any content encoding the transport decodes, when it
    // is 0; else a range in no content encoding. The text says why it could not.
    virtual Expected<void, std::string> start(TransferId id, std::string_view name, std::uint64_t from) = 0;
    // Drops a transfer under way; it is not reported.
    virtual void stop(TransferId id) = 0;
    // Moves bytes of every transfer under way and reports what happened.
    // True when at least one transfer ended; an error when the transport can
    // go on with none of them (each then counts as failed with that text).
    // An exception thrown by an event leaves through here, its transfer dropped.
    virtual Expected<bool, std::string> perform(TransferEvents& events) = 0;
    // Waits for network activity, at most this long.
    virtual void wait(std::chrono::milliseconds longest) = 0;
};

}  // namespace quenwold
