#pragma once
// A strict JSON reader bound to plain records: it reads values straight into
// fields and never builds a document tree. Its error texts are what the player
// sees after a failed update, so their wording and positions are fixed.
//
// Positions: the line is 1 plus the line feeds before the point where the
// reader stopped; the column counts the bytes from the start of that line up
// to and including the byte it stopped at, so a line's first byte is column 1.
// It stops at the offending byte. A value read whole and then found wrong (a
// scalar or string of the wrong type, a negative size, a record with a field
// missing or too few elements, a repeated member name) is told at its last
// byte; an array or object of the wrong type at its opening bracket; the end of
// the input at its last byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quenwold/expected.hpp"

namespace quenwold::json {

// A reading error. Errors that only a record can tell (missing or duplicate
// fields, short arrays) are made without a position; the record reader
// stamps them with the place it reached.
struct Error {
    std::string message;
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;

    // "{message} at line {line} column {column}".
    std::string text() const;
};

template <class T>
using Result = Expected<T, Error>;

enum class Presence {
    Required,
    // May be absent from the object form; the array form must still hold it.
    Optional,
    // May be absent from either form, even when an array ends early.
    Defaulted,
    // A member of the object form only, declared after every other field. The
    // array form has no place for it and is told without it ("with 5
    // elements"), so arrays read as they did before the member existed.
    ObjectOnly,
};

// The caller puts the value of an absent field in place before reading.
struct Field {
    std::string_view name;
    Presence presence = Presence::Required;
};

// How a record is told in messages: "struct Manifest", and its fields in
// declaration order (the order of the array form).
struct RecordShape {
    std::string_view name;
    std::span<const Field> fields;
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // A string field ("a string").
    Result<std::string> read_string();
    // A string field that may also be null.
    Result<std::optional<std::string>> read_optional_string();
    // An unsigned 64-bit field ("u64").
    Result<std::uint64_t> read_u64();
    // A record as an object (members in any order, unknown ones skipped) or as
    // an array of its field values. read_field(i) reads the value of field i.
    Result<void> read_record(const RecordShape& shape,
                             const std::function<Result<void>(std::size_t)>& read_field);
    // An array whose elements read_element reads one by one ("a sequence").
    Result<void> read_sequence(const std::function<Result<void>()>& read_element);
    // Any well-formed value, thrown away. Nesting depth costs heap, never stack.
    Result<void> skip_value();
    // Only white space may follow the top-level value.
    Result<void> finish();
    // The text from the next value on (white space skipped), for a reader of
    // its own; advance(n) then moves past the n bytes of it that it took.
    std::string_view rest() {
        skip_white_space();
        return text_.substr(pos_);
    }
    void advance(std::size_t n) { pos_ += n; }
    // An error in the value just read, told at its last byte: for a value of
    // the right JSON type that the field cannot take.
    Error value_error(std::string message) const { return error(std::move(message)); }

private:
    enum class Number { Unsigned, Signed, Float };
    struct NumberValue {
        Number kind = Number::Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    std::optional<unsigned char> peek() const;
    unsigned char peek_or_null() const;
    void eat() { ++pos_; }
    std::optional<unsigned char> next();
    std::optional<unsigned char> skip_white_space();

    // error: the fault is in what was consumed; peek_error: in the next byte.
    Error error(std::string message) const;
    Error peek_error(std::string message) const;
    Error at(std::size_t index, std::string message) const;
    Error fix_position(Error e) const;

    Result<void> parse_ident(std::string_view rest);
    // The text after the opening quote; out == nullptr checks it and throws it away.
    Result<void> parse_string(std::string* out);
    Result<void> parse_escape(std::string* out);
    Result<std::uint16_t> parse_hex4();
    Result<NumberValue> parse_number(bool positive, std::size_t start);
    Result<void> skip_number();
    Error invalid_type_here(std::string_view expected);
    Result<void> parse_colon();
    Result<bool> has_next_element(bool& first);
    Result<bool> has_next_key(bool& first);
    Result<void> end_sequence();
    Result<void> end_map();

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The shortest decimal text that reads back to the same double, laid out as
// "1.0", "0.001", "1.5e300": always with a point or an exponent.
std::string float_text(double value);

// A JSON string literal: the text in double quotes with standard escapes.
std::string quoted(std::string_view text);

}  // namespace quenwold::json
