#pragma once
// A body as it arrives: a malloc'd block grown with realloc. For a large block
// glibc moves the pages instead of the bytes (mremap), so a growing body is
// never copied and its unused room is never touched; a std::string copies the
// whole body at each regrowth, the old and the new buffer both resident.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

namespace quenwold {

class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    Bytes(Bytes&& other) noexcept
        : data_(std::move(other.data_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(Bytes&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    // Grows the room geometrically; throws std::bad_alloc when it cannot.
    void append(const char* bytes, std::size_t length);

    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_.get(), size_}; }
    operator std::string_view() const { return view(); }

    friend bool operator==(const Bytes& bytes, std::string_view other) { return bytes.view() == other; }

private:
    struct Free {
        void operator()(char* block) const { std::free(block); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quenwold
