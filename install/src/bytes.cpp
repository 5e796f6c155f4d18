/*
 * Appends to a byte buffer that grows by doubling, so many small appends cause few reallocations.
 */
#include "quenwold/install/bytes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace quenwold {

void Bytes::append(const char* bytes, std::size_t length) {
    if (length == 0) return;
    if (length > capacity_ - size_) {
        constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
        if (length > most - size_) throw std::bad_alloc();
        const std::size_t needed = size_ + length;
        // With 100 of 100 bytes used, appending 10 needs 110 but gets 200; from zero capacity the
        // needed size wins.
        const std::size_t doubled = capacity_ > most / 2 ? most : capacity_ * 2;
        const std::size_t capacity = std::max(needed, doubled);
        // On failure realloc leaves the old block as it was, still owned here.
        void* grown = std::realloc(data_.get(), capacity);
        if (grown == nullptr) throw std::bad_alloc();
        (void)data_.release();
        // realloc has already disposed of the old block, so without the release above, reset would
        // free it again.
        data_.reset(static_cast<char*>(grown));
        capacity_ = capacity;
    }
    std::memcpy(data_.get() + size_, bytes, length);
    size_ += length;
}

}  // namespace quenwold
