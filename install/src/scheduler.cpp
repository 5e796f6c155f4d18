#include "quenwold/install/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace quenwold {

std::chrono::milliseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

namespace {

using Ms = std::chrono::milliseconds;

// One transfer under way and what the scheduler has learnt of it.
struct Running {
    TransferId id = 0;
    std::size_t index = 0;
    std::uint64_t from = 0;  // asked for from this byte
    int cuts = 0;            // resumed within this run so far
    bool sent = false;
    bool body_started = false;
    std::uint64_t body_at = 0;  // where in the file the answer's body begins
    std::uint64_t body_bytes = 0;
    bool range_refused = false;  // neither the rest nor the whole file, decoded
};

// A transfer to start again: resumed after a cut, or asked for once more.
struct Waiting {
    std::size_t index;
    std::uint64_t from;
    int cuts;
    Ms not_before;
};

// The stall and speed clocks of one run: they count the bytes of every
// transfer, and start when the first request is sent.
struct RunClock {
    bool started = false;
    Ms last_byte{};
    std::uint64_t bytes = 0;
    Ms window_start{};
    std::uint64_t window_bytes = 0;
};

class Schedule final : public TransferEvents {
public:
    Schedule(Transport& transport, Downloads& downloads, const FetchRules& rules, const Now& now,
             long at_once, bool resume_cuts)
        : transport_(transport),
          downloads_(downloads),
          rules_(rules),
          now_(now),
          at_once_(std::max(1L, at_once)),
          resume_cuts_(resume_cuts),
          refetched_(downloads.count(), 0) {}

    void run() {
        try {
            loop();
        } catch (...) {
            stop_all();
            throw;
        }
        stop_all();
    }

    void sent(TransferId id) override {
        if (Running* r = find(id)) r->sent = true;
        activity();
    }

    void heard(TransferId) override { activity(); }

    bool piece(TransferId id, const Answer& answer, std::span<const char> piece) override {
        activity();
        clock_.bytes += piece.size();
        Running* r = find(id);
        if (r == nullptr) return false;
        if (!r->body_started && !start_body(*r, answer)) return false;
        r->body_bytes += piece.size();
        return downloads_.on_piece(r->index, piece);
    }

    void ended(TransferId id, TransferEnd end) override {
        auto at =
            std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.id == id; });
        if (at == running_.end()) return;
        const Running r = *at;
        running_.erase(at);
        finish(r, std::move(end));
    }

private:
    Running* find(TransferId id) {
        for (Running& r : running_)
            if (r.id == id) return &r;
        return nullptr;
    }

    void activity() {
        clock_.last_byte = now_();
        if (!clock_.started) {
            clock_.started = true;
            clock_.window_start = clock_.last_byte;
        }
    }

    // Where the answer's body begins in the file, told to the downloads. A
    // request for the rest takes only exactly the rest, or the whole file, and
    // neither in a content encoding: a range counts bytes of the encoded body.
    bool start_body(Running& r, const Answer& answer) {
        if (r.from > 0) {
            if (!answer.content_encoding.empty() && answer.content_encoding != "identity") {
                r.range_refused = true;
                return false;
            }
            if (answer.status == 206 && answer.range_start == r.from)
                r.body_at = r.from;
            else if (answer.status == 200)
                r.body_at = 0;
            else {
                r.range_refused = true;
                return false;
            }
        }
        r.body_started = true;
        downloads_.on_body_start(r.index, r.body_at);
        return true;
    }

    void finish(Running r, TransferEnd end) {
        if (r.index >= downloads_.wanted()) return;
        // Neither the rest nor the whole file: the whole file, plainly, once more.
        if (r.from > 0 && (r.range_refused || end.status == 416)) {
            waiting_.push_back({r.index, 0, r.cuts, now_()});
            return;
        }
        if (end.kind == TransferEnd::Kind::cut && resume_cuts_ &&
            static_cast<std::size_t>(r.cuts) < rules_.resume_pauses_ms.size()) {
            const Ms pause(rules_.resume_pauses_ms[static_cast<std::size_t>(r.cuts)]);
            waiting_.push_back(
                {r.index, r.body_started ? r.body_at + r.body_bytes : r.from, r.cuts + 1, now_() + pause});
            return;
        }
        Expected<void, std::string> result;
        if (end.kind != TransferEnd::Kind::whole) result = unexpected(std::move(end.text));
        // An empty body still tells where it begins.
        if (result && !r.body_started) (void)start_body(r, Answer{end.status, std::nullopt, ""});
        if (downloads_.on_end(r.index, std::move(result)) != Verdict::wrong) return;
        // Bytes held from before may be what was wrong: the whole file, once more.
        if (r.body_at > 0 && !refetched_[r.index]) {
            refetched_[r.index] = 1;
            waiting_.push_back({r.index, 0, 0, now_()});
        } else {
            downloads_.on_wrong_for_good(r.index);
        }
    }

    // False when the transfer could not even be started; that file has then failed.
    bool start(std::size_t index, std::uint64_t from, int cuts) {
        const TransferId id = next_id_++;
        running_.push_back({id, index, from, cuts});
        if (auto started = transport_.start(id, downloads_.name(index), from); !started) {
            running_.pop_back();
            (void)downloads_.on_end(index, unexpected(std::move(started).error()));
            return false;
        }
        return true;
    }

    void stop(std::size_t at) {
        transport_.stop(running_[at].id);
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void stop_all() {
        while (!running_.empty()) stop(running_.size() - 1);
    }

    bool under_limit() const { return static_cast<long>(running_.size()) < at_once_; }

    void loop() {
        for (;;) {
            // Those no longer wanted go at once, and their connections with
            // them when they were cut mid-body.
            const std::size_t wanted = downloads_.wanted();
            for (std::size_t i = running_.size(); i-- > 0;)
                if (running_[i].index >= wanted) stop(i);
            std::erase_if(waiting_, [&](const Waiting& w) { return w.index >= wanted; });

            // What waits to be started again comes first: it is earlier in order.
            Ms now = now_();
            for (std::size_t i = 0; i < waiting_.size() && under_limit();) {
                if (waiting_[i].not_before > now) {
                    ++i;
                    continue;
                }
                const Waiting w = waiting_[i];
                waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
                start(w.index, w.from, w.cuts);
            }
            while (under_limit() && next_ < downloads_.count() && next_ < downloads_.wanted()) {
                const std::size_t index = next_++;
                if (!start(index, downloads_.resume_from(index), 0)) break;
            }
            if (running_.empty() && waiting_.empty()) return;

            auto performed = transport_.perform(*this);
            if (!performed) {
                std::vector<Running> lost;
                lost.swap(running_);
                for (const Running& r : lost) (void)downloads_.on_end(r.index, unexpected(performed.error()));
                return;
            }
            // The next transfers start at once, not after the wait for network activity.
            if (*performed) continue;

            // Short enough that a stop asked for from another thread, seen in
            // wanted(), ends a stalled run within a tenth of a second.
            Ms wait(100);
            now = now_();
            for (const Waiting& w : waiting_) wait = std::min(wait, std::max(Ms(0), w.not_before - now));
            wait = std::min(wait, watch(now));
            if (!running_.empty() || !waiting_.empty()) transport_.wait(wait);
        }
    }

    // The clocks fail the run's current file: the first one in order whose
    // request is out. Returns how long until they must be looked at again.
    Ms watch(Ms now) {
        std::optional<std::size_t> current;
        for (std::size_t i = 0; i < running_.size(); ++i)
            if (running_[i].sent && (!current || running_[i].index < running_[*current].index)) current = i;
        if (!current || !clock_.started) return Ms(1000);
        const Ms stall_limit(rules_.stall_timeout_ms);
        const Ms window_ms(rules_.low_speed_window_ms);
        const Ms idle = now - clock_.last_byte;
        const Ms window = now - clock_.window_start;
        if (idle >= stall_limit) {
            clock_.last_byte = now;  // the next file has its own limit
            give_up(*current, TransferEnd::Kind::cut,
                    "timed out: nothing received for " + std::to_string(rules_.stall_timeout_ms) + " ms");
            return Ms(0);
        }
        if (window >= window_ms) {
            const auto floor = static_cast<std::uint64_t>(rules_.low_speed_bytes_per_second) *
                               static_cast<std::uint64_t>(window.count()) / 1000;
            const bool too_slow = clock_.bytes - clock_.window_bytes < floor;
            clock_.window_start = now;
            clock_.window_bytes = clock_.bytes;
            if (too_slow) {
                give_up(*current, TransferEnd::Kind::failed,
                        "timed out: less than " + std::to_string(rules_.low_speed_bytes_per_second) +
                            " bytes a second for " + std::to_string(rules_.low_speed_window_ms) + " ms");
                return Ms(0);
            }
            return Ms(1000);
        }
        return std::min(stall_limit - idle, window_ms - window);
    }

    void give_up(std::size_t at, TransferEnd::Kind kind, std::string text) {
        const Running r = running_[at];
        stop(at);
        finish(r, TransferEnd{kind, std::move(text), 0});
    }

    Transport& transport_;
    Downloads& downloads_;
    const FetchRules& rules_;
    const Now& now_;
    const long at_once_;
    const bool resume_cuts_;
    std::vector<Running> running_;
    std::vector<Waiting> waiting_;
    std::vector<char> refetched_;  // by index: asked for whole after a wrong body
    RunClock clock_;
    std::size_t next_ = 0;
    TransferId next_id_ = 1;
};

// One lane's share of the downloads: every lanes-th index from its own on.
// Downloads written for one thread see the lanes take turns at them.
class LaneDownloads final : public Downloads {
public:
    LaneDownloads(Downloads& all, std::mutex& turn, const std::atomic<bool>& abandoned, std::size_t lane,
                  std::size_t lanes)
        : all_(all),
          turn_(all.concurrent() ? nullptr : &turn),
          abandoned_(abandoned),
          lane_(lane),
          lanes_(lanes) {
        auto held = turn_taken();
        count_ = local_below(all_.count());
    }

    std::size_t count() const override { return count_; }
    std::string name(std::size_t i) const override {
        auto held = turn_taken();
        return all_.name(global(i));
    }
    std::uint64_t resume_from(std::size_t i) const override {
        auto held = turn_taken();
        return all_.resume_from(global(i));
    }
    void on_body_start(std::size_t i, std::uint64_t at) override {
        auto held = turn_taken();
        all_.on_body_start(global(i), at);
    }
    bool on_piece(std::size_t i, std::span<const char> piece) override {
        auto held = turn_taken();
        return all_.on_piece(global(i), piece);
    }
    Verdict on_end(std::size_t i, Expected<void, std::string> result) override {
        auto held = turn_taken();
        return all_.on_end(global(i), std::move(result));
    }
    void on_wrong_for_good(std::size_t i) override {
        auto held = turn_taken();
        all_.on_wrong_for_good(global(i));
    }
    std::size_t wanted() const override {
        if (abandoned_) return 0;
        auto held = turn_taken();
        return local_below(all_.wanted());
    }

private:
    std::unique_lock<std::mutex> turn_taken() const {
        return turn_ ? std::unique_lock(*turn_) : std::unique_lock<std::mutex>();
    }
    std::size_t global(std::size_t i) const { return i * lanes_ + lane_; }
    // How many of this lane's indexes lie below a global one.
    std::size_t local_below(std::size_t index) const {
        index = std::min(index, all_.count());
        return index > lane_ ? (index - lane_ + lanes_ - 1) / lanes_ : 0;
    }

    Downloads& all_;
    std::mutex* turn_;
    const std::atomic<bool>& abandoned_;
    const std::size_t lane_, lanes_;
    std::size_t count_ = 0;
};

}  // namespace

void fetch_each(Transport& transport, Downloads& downloads, const FetchRules& rules, const Now& now) {
    Schedule(transport, downloads, rules, now, rules.at_once, true).run();
}

void fetch_each_in_lanes(std::span<Transport* const> lanes, Downloads& downloads, const FetchRules& rules,
                         const Now& now) {
    if (lanes.size() == 1) return fetch_each(*lanes[0], downloads, rules, now);
    std::mutex turn, error_lock;
    std::atomic<bool> abandoned{false};
    std::exception_ptr error;
    const long at_once = std::max(1L, rules.at_once / static_cast<long>(lanes.size()));
    auto drive = [&](std::size_t lane) {
        try {
            LaneDownloads share(downloads, turn, abandoned, lane, lanes.size());
            Schedule(*lanes[lane], share, rules, now, at_once, true).run();
        } catch (...) {
            // The other lanes stop too, and the first exception leaves through here.
            abandoned = true;
            std::lock_guard guard(error_lock);
            if (!error) error = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::size_t lane = 1;
    try {
        for (; lane < lanes.size(); ++lane) threads.emplace_back(drive, lane);
    } catch (const std::system_error&) {
        // Lanes without a thread of their own run on this one, after the first.
    }
    drive(0);
    for (; lane < lanes.size(); ++lane) drive(lane);
    for (std::thread& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

void fetch_one(Transport& transport, Downloads& download, const FetchRules& rules, const Now& now) {
    Schedule(transport, download, rules, now, 1, false).run();
}

}  // namespace quenwold
