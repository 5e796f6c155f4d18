#pragma once
// Every rule of fetching files, over any transport: how many at once, in
// which order, resuming a cut transfer after its pauses, the whole file again
// when a range is refused or a continued body turns out wrong, the stall and
// speed limits, and the first failure stopping the transfers after it. Time
// comes from an injected clock, so the rules are tested on a virtual one.

#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include "quenwold/install/fetcher.hpp"
#include "quenwold/install/transport.hpp"

namespace quenwold {

struct FetchRules {
    long at_once = 64;  // transfers under way together
    // The run's current file (the first in order whose request is out) is
    // given up when all transfers together receive nothing this long, or less
    // than the floor on average over the window.
    long stall_timeout_ms = 30'000;
    long low_speed_bytes_per_second = 1024;
    long low_speed_window_ms = 60'000;
    // A transfer the network cuts is resumed from where it stopped after each
    // of these pauses in turn, then its file fails. A stall counts as a cut:
    // a new connection may well get through where the old one went silent.
    // Too slow a run is not resumed: a new connection would be as slow. So a
    // server that goes silent for good fails the file as too slow at the end
    // of the first speed window it spoils, within 2 windows (120 s) of going
    // silent; without the floor, after 4 stall limits and the 3 pauses (141 s).
    std::vector<long> resume_pauses_ms = {1'000, 4'000, 16'000};
};

// Milliseconds on some steady clock.
using Now = std::function<std::chrono::milliseconds()>;
std::chrono::milliseconds steady_now();

// Streams every wanted body of downloads through the transport; transfers
// start in index order. Returns when none is left under way. Exceptions of
// the downloads leave through here, every transfer stopped.
void fetch_each(Transport& transport, Downloads& downloads, const FetchRules& rules,
                const Now& now = steady_now);

// The same over several transports at once, each driven on a thread of its
// own: the work of many small transfers, more than their bytes, is what one
// thread cannot keep up with. Lane k takes indexes k, k + lanes, ...; each
// keeps the rules above on its own, with its share of at_once. Downloads
// that are not concurrent() are called one at a time, from any of the threads.
void fetch_each_in_lanes(std::span<Transport* const> lanes, Downloads& downloads, const FetchRules& rules,
                         const Now& now = steady_now);

// The same for one body, whole: no resume, one transfer.
void fetch_one(Transport& transport, Downloads& download, const FetchRules& rules,
               const Now& now = steady_now);

}  // namespace quenwold
