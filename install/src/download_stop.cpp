/*
 * Lets one thread ask running downloads to stop and wait until they have. Each DownloadUnderWay
 * counts in under_way_ for as long as it lives, while StoppableDownloads refuses pieces and wants
 * no more files once the request is seen.
 */
#include "quenwold/install/download_stop.hpp"

namespace quenwold {

bool DownloadStop::request_and_wait(std::chrono::milliseconds longest) {
    std::unique_lock held(lock_);
    requested_ = true;
    // False when longest passes with a download still under way; the request stands either way.
    return ended_.wait_for(held, longest, [&] { return under_way_ == 0; });
}

bool DownloadStop::requested() const { return requested_.load(); }

DownloadUnderWay::DownloadUnderWay(DownloadStop* stop) : stop_(stop) {
    if (!stop_) return;
    std::lock_guard held(stop_->lock_);
    ++stop_->under_way_;
}

DownloadUnderWay::~DownloadUnderWay() {
    if (!stop_) return;
    {
        std::lock_guard held(stop_->lock_);
        --stop_->under_way_;
    }
    stop_->ended_.notify_all();
}

bool StoppableDownloads::stop_seen() const {
    if (!stopped_ && stop_ && stop_->requested()) stopped_ = true;
    return stopped_;
}

bool StoppableDownloads::on_piece(std::size_t index, std::span<const char> piece) {
    if (stop_seen()) return false;
    return inner_.on_piece(index, piece);
}

std::size_t StoppableDownloads::wanted() const { return stop_seen() ? 0 : inner_.wanted(); }

}  // namespace quenwold
