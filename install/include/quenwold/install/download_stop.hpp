#pragma once
// A download stopped in order from another thread, which asks before the
// process ends: the run's transfers stop, its writers drain, and the asker
// waits for that, briefly. Outside a download it does not wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "quenwold/install/fetcher.hpp"

namespace quenwold {

class DownloadStop {
public:
    // Asks any download to stop, now or when one begins, and waits until the
    // one under way has, at most `longest`. True when none is under way any more.
    bool request_and_wait(std::chrono::milliseconds longest);
    bool requested() const;

private:
    friend class DownloadUnderWay;
    mutable std::mutex lock_;
    std::condition_variable ended_;
    std::atomic<bool> requested_{false};  // read for every piece, so without the lock
    int under_way_ = 0;
};

// Marks a download under way for its lifetime; declared before what must be
// written and closed before the asker may end the process.
class DownloadUnderWay {
public:
    explicit DownloadUnderWay(DownloadStop* stop);
    ~DownloadUnderWay();
    DownloadUnderWay(const DownloadUnderWay&) = delete;
    DownloadUnderWay& operator=(const DownloadUnderWay&) = delete;

private:
    DownloadStop* stop_;
};

// The downloads as they are until a stop is asked for; from then on nothing
// more is wanted, so the fetcher stops every transfer and returns.
class StoppableDownloads final : public Downloads {
public:
    StoppableDownloads(Downloads& inner, const DownloadStop* stop) : inner_(inner), stop_(stop) {}

    // Whether the stop cut the fetch short.
    bool stopped() const { return stopped_; }

    std::size_t count() const override { return inner_.count(); }
    std::string name(std::size_t index) const override { return inner_.name(index); }
    std::uint64_t resume_from(std::size_t index) const override { return inner_.resume_from(index); }
    void on_body_start(std::size_t index, std::uint64_t at) override { inner_.on_body_start(index, at); }
    bool on_piece(std::size_t index, std::span<const char> piece) override;
    Verdict on_end(std::size_t index, Expected<void, std::string> result) override {
        return inner_.on_end(index, std::move(result));
    }
    void on_wrong_for_good(std::size_t index) override { inner_.on_wrong_for_good(index); }
    std::size_t wanted() const override;
    bool concurrent() const override { return inner_.concurrent(); }

private:
    bool stop_seen() const;

    Downloads& inner_;
    const DownloadStop* stop_;
    mutable std::atomic<bool> stopped_{false};
};

}  // namespace quenwold
