/*
 * Carries either a result or an error as a return value. A function returns a plain value on
 * success or wraps its error with unexpected(), and both convert implicitly to Expected. The
 * caller tests the outcome before reading, since reading the wrong side trips an assert.
 */
#pragma once
// A small stand-in for std::expected: GCC 12 has it, but clang 14 (our fuzzing
// compiler) cannot compile libstdc++'s <expected>, so the project carries its own.
// The names and semantics follow std::expected so a later switch is mechanical.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace quenwold {

template <class E>
struct Unexpected {
    E value;
};

// Decay turns references and arrays into storable values: unexpected("bad") holds a const char*,
// from which Expected<int, std::string> builds its string.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<Unexpected<E>> = true;

template <class T, class E>
class [[nodiscard]] Expected {
public:
    Expected()
        requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}
    // Unexpected and Expected itself are excluded so that errors reach the constructor below and
    // copies use the implicit copy and move constructors.
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !is_unexpected<std::remove_cvref_t<U>> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Expected>)
    Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    Expected(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.value)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Under NDEBUG the assert is gone, but std::get still throws std::bad_variant_access on an
    // error.
    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

private:
    // Reached by index, not type, so T and E may be the same.
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> e) : error_(std::move(e.value)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const E& error() const& { assert(failed_); return error_; }
    E&& error() && { assert(failed_); return std::move(error_); }

private:
    // Exists on success too, so E must be default constructible; failed_ alone decides the
    // outcome.
    E error_{};
    bool failed_ = false;
};

}  // namespace quenwold
