#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quenwold/platform.hpp"

namespace quenwold {

// SHA-256 as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, as bytes arrive.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();
    void update(std::span<const char> bytes);
    // The digest of everything fed so far, as sha256_hex gives it; feeding may go on.
    std::string hex() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The same over a file's content, read in pieces; nothing when it cannot be read.
std::optional<std::string> sha256_file_hex(const platform::Path& file);
// Whether the file at `relative` under the folder can be read and its SHA-256
// is sha256 (as sha256_hex gives it). Made for many files on many threads: it
// keeps a buffer and a context per thread.
bool file_has_sha256(const platform::OpenFolder& folder, std::string_view relative, std::string_view sha256);

}  // namespace quenwold
