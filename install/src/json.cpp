/*
 * Walks JSON text with one cursor, pos_, and returns either a typed value or an Error that carries
 * a line and column. A typed reader skips white space, picks a path from the next byte, and hands
 * over to a parse helper, which expects the opening byte to be consumed already. Arrays and
 * records call back for their contents, so a callback has to consume exactly one value before it
 * returns. Errors built without a position get one from the cursor on their way out. After the
 * outermost value, finish refuses anything but white space.
 */
#include "quenwold/install/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace quenwold::json {
namespace {

// The text tells what was still open when the input ran out. eof_value also covers input that
// stops inside a literal or number, or straight after a comma.
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, so parse_hex4 needs only a sign test. Both letter
// cases count: 'c' and 'C' give 12.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
    // The bounds test comes first, so a character cut short at the end of s fails here instead of
    // being read past the end.
    auto cont = [&](std::size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // At the end of s this is 0, which fails the lower limits for E0 and F0 below and passes
        // the upper limits for ED and F4; cont then catches those.
        unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        std::size_t length = 0;
        // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so they
        // all drop to the last branch.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // After E0 a second byte below A0 would spell a code point under U+0800, which fits in
            // two bytes. After ED one above 9F would spell a surrogate.
            if (c == 0xE0 && next < 0xA0) return false;
            if (c == 0xED && next > 0x9F) return false;
            length = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // The same limits for four bytes: F0 with less than 90 would be under U+10000, F4 with
            // more than 8F would be over U+10FFFF.
            if (c == 0xF0 && next < 0x90) return false;
            if (c == 0xF4 && next > 0x8F) return false;
            length = 4;
        } else {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k)
            if (!cont(i + k)) return false;
        i += length;
    }
    return true;
}

// Does not check cp, so surrogate halves must be joined before the call, as parse_escape does.
// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// For faults noticed before the cursor has reached the place to be told; fix_position adds the
// position later.
Error unpositioned(std::string message) { return Error{std::move(message)}; }

}  // namespace

std::string Error::text() const {
    if (!positioned) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Builds a JSON string literal for use in messages. Bytes from 0x20 up, other than the quote and
// the backslash, are copied as they are, so UTF-8 text stays readable.
std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// The value must be finite, as parse_number ensures, because the code below splits the text at the
// 'e' of its exponent.
std::string float_text(double value) {
    // Zero has no leading digit to place by exponent, so it is settled first. -0.0 compares equal
    // to 0, hence the signbit test.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    // Scientific form gives the shortest digits that read back to the same value.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return "NaN";
    // The text is split into bare digits and an exponent, then laid out anew. 1234.5 arrives as
    // 1.2345e+03 and gives digits 12345, exp10 3, kk 4 and k -1.
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars accepts a minus sign but not a plus, and to_chars writes one for exponents from
    // zero up.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    // Laid out as decimals near 1 and with an exponent far from it, always
    // showing that the number is not an integer.
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
    int k = kk - length;
    // All digits lie before the point, with k zeros to fill up: 1500 has digits 15, kk 4 and k 2,
    // giving 1500.0.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits, kk of them from the left: 12345 with kk 4 becomes
        // 1234.5.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Up to four zeros follow the point: 0.00012 has digits 12 and kk -3, so three zeros are
        // put in.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // The exponent counts from the first digit, hence kk - 1. 1e16 has kk 17 and lands here as
        // 1e16, while 1e15 has kk 16 and is still written out in full.
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// The cast makes bytes above 0x7F compare as 128 to 255 whether or not char is signed.
std::optional<unsigned char> Reader::peek() const {
    if (pos_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[pos_]);
}

// The end of input looks like a NUL byte here, so this suits tests for a certain byte or a digit,
// which both then fail. Where the end needs its own message, use peek.
unsigned char Reader::peek_or_null() const { return peek().value_or(0); }

// At the end the cursor stays put, so pos_ cannot pass text_.size(); parse_hex4 relies on that
// when it subtracts.
std::optional<unsigned char> Reader::next() {
    auto c = peek();
    if (c) ++pos_;
    return c;
}

// Returns the byte it stopped at without consuming it. Callers compare the result directly with a
// character, and an empty result equals none.
std::optional<unsigned char> Reader::skip_white_space() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++pos_;
    }
    return peek();
}

Error Reader::at(std::size_t index, std::string message) const {
    std::string_view before = text_.substr(0, index);
    auto last_lf = before.rfind('\n');
    std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    Error e{std::move(message), true};
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    e.column = index - line_start;
    return e;
}

// Points at the last byte consumed, so callers consume the offending byte first.
Error Reader::error(std::string message) const { return at(pos_, std::move(message)); }

// Points at the byte still unread. With nothing left to read, the position is held at the end of
// the text.
Error Reader::peek_error(std::string message) const {
    return at(std::min(pos_ + 1, text_.size()), std::move(message));
}

// An error that already has a position keeps it, so this can be applied again at outer levels of
// nesting without losing the innermost place.
Error Reader::fix_position(Error e) const {
    if (e.positioned) return e;
    return error(std::move(e.message));
}

// The first letter is already consumed, so rest is "ull" for null. Nothing checks where the word
// ends: a letter straight after it is left for the next read to refuse.
Result<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        auto c = next();
        if (!c) return unexpected(error(std::string(eof_value)));
        if (*c != static_cast<unsigned char>(expected)) return unexpected(error("expected ident"));
    }
    return {};
}

// Needs the cursor just past the u. With fewer than four bytes left it jumps to the end, so the
// fault is told there whatever those bytes are.
Result<std::uint16_t> Reader::parse_hex4() {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return unexpected(error(std::string(eof_string)));
    }
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        int v = hex_value(static_cast<unsigned char>(text_[pos_]));
        // Stepping before the test puts the error on the bad digit itself.
        ++pos_;
        if (v < 0) return unexpected(error("invalid escape"));
        n = static_cast<std::uint16_t>((n << 4) | v);
    }
    return n;
}

// Starts just past the backslash. With a null out the escape is checked in full but its result is
// dropped, which lets skipped strings take the same path as stored ones.
Result<void> Reader::parse_escape(std::string* out) {
    auto c = next();
    if (!c) return unexpected(error(std::string(eof_string)));
    char decoded = 0;
    switch (*c) {
        case '"':
            decoded = '"';
            break;
        case '\\':
            decoded = '\\';
            break;
        case '/':
            decoded = '/';
            break;
        case 'b':
            decoded = '\b';
            break;
        case 'f':
            decoded = '\f';
            break;
        case 'n':
            decoded = '\n';
            break;
        case 'r':
            decoded = '\r';
            break;
        case 't':
            decoded = '\t';
            break;
        case 'u': {
            auto n = parse_hex4();
            if (!n) return unexpected(std::move(n).error());
            std::uint32_t cp = *n;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                return unexpected(error("lone leading surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A leading surrogate must be followed at once by \u and a trailing one.
                for (char expected : {'\\', 'u'}) {
                    auto b = peek();
                    if (!b) return unexpected(error(std::string(eof_string)));
                    eat();
                    if (*b != static_cast<unsigned char>(expected))
                        return unexpected(error("unexpected end of hex escape"));
                }
                auto n2 = parse_hex4();
                if (!n2) return unexpected(std::move(n2).error());
                if (*n2 < 0xDC00 || *n2 > 0xDFFF)
                    return unexpected(error("lone leading surrogate in hex escape"));
                // Each half carries ten bits above 0x10000. D83D DE00 gives 0x3D shifted to
                // 0xF400, plus 0x200, plus 0x10000: U+1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
            }
            if (out) append_utf8(*out, cp);
            return {};
        }
        default:
            return unexpected(error("invalid escape"));
    }
    if (out) *out += decoded;
    return {};
}

// Starts past the opening quote and on success ends past the closing one; read_record cuts out its
// keys by that. Text is appended to out, which can hold part of the string after a fault. A null
// out means check only.
Result<void> Reader::parse_string(std::string* out) {
    // Raw runs are checked for UTF-8 one by one; a run cannot legally end
    // inside a character, because an escape starts with an ASCII byte. The
    // fault is told at the closing quote, once the string is known to end.
    bool bad_utf8 = false;
    for (;;) {
        std::size_t start = pos_;
        unsigned char high = 0;  // a byte of the run above ASCII, to check it as UTF-8 at all
        while (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            high |= c;
            ++pos_;
        }
        std::string_view run = text_.substr(start, pos_ - start);
        if (!bad_utf8 && (high & 0x80) != 0 && !is_utf8(run)) bad_utf8 = true;
        if (out) out->append(run);
        if (pos_ == text_.size()) return unexpected(error(std::string(eof_string)));
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        ++pos_;
        if (c == '"') {
            if (bad_utf8) return unexpected(error("invalid unicode code point"));
            return {};
        }
        if (c != '\\')
            return unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        // The escape's result goes in between two runs, and the loop then starts a new run behind
        // it.
        if (auto r = parse_escape(out); !r) return r;
    }
}

// The caller has consumed any minus sign and passes it as positive == false, with start at the
// sign so that the literal includes it. Non-negative integers that fit come back as Unsigned,
// negative ones as Signed, and other numbers as Float.
Result<Reader::NumberValue> Reader::parse_number(bool positive, std::size_t start) {
    auto first = next();
    if (!first) return unexpected(error(std::string(eof_value)));
    std::size_t int_start = pos_ - 1;
    // Whether the digits before the exponent hold anything but zeros. If not, the value is zero
    // whatever the exponent, so 0e99999999999 is accepted.
    bool nonzero = false;
    if (*first == '0') {
        if (is_digit(peek_or_null())) return unexpected(peek_error("invalid number"));
    } else if (is_digit(*first)) {
        nonzero = true;
        while (is_digit(peek_or_null())) eat();
    } else {
        return unexpected(error("invalid number"));
    }
    std::size_t int_digits = pos_ - int_start;
    bool is_float = false;
    // Zeros between the point and the first other digit, 2 for 0.005. They give the size of a
    // number whose integer part is 0.
    std::size_t frac_leading_zeros = 0;
    if (peek_or_null() == '.') {
        eat();
        std::size_t digits = 0;
        while (is_digit(peek_or_null())) {
            if (peek_or_null() != '0')
                nonzero = true;
            else if (!nonzero)
                ++frac_leading_zeros;
            eat();
            ++digits;
        }
        if (digits == 0) return unexpected(peek_error(peek() ? "invalid number" : std::string(eof_value)));
        is_float = true;
    }
    bool to_zero = false;
    std::int64_t exponent = 0;
    if (unsigned char e = peek_or_null(); e == 'e' || e == 'E') {
        is_float = true;
        eat();
        bool negative_exp = false;
        if (peek_or_null() == '+') {
            eat();
        } else if (peek_or_null() == '-') {
            eat();
            negative_exp = true;
        }
        auto d = next();
        if (!d) return unexpected(error(std::string(eof_value)));
        if (!is_digit(*d)) return unexpected(error("invalid number"));
        std::int64_t exp = *d - '0';
        while (is_digit(peek_or_null())) {
            int digit = peek_or_null() - '0';
            eat();
            // Tests before multiplying, to keep exp within INT32_MAX. With exp at 214748364 a 7
            // still fits, and an 8 stops here.
            if (exp > (INT32_MAX - digit) / 10) {
                // Past any exponent a double can use: infinity is refused, zero is not.
                if (nonzero && !negative_exp) return unexpected(error("number out of range"));
                while (is_digit(peek_or_null())) eat();
                to_zero = true;
                break;
            }
            exp = exp * 10 + digit;
        }
        exponent = negative_exp ? -exp : exp;
    }

    std::string_view literal = text_.substr(start, pos_ - start);
    NumberValue n;
    if (!is_float) {
        // An integer too large for 64 bits is no error: from_chars reports it and the code goes on
        // to the floating point reading.
        std::uint64_t u = 0;
        auto digits = text_.substr(int_start, int_digits);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        (void)p;
        if (ec == std::errc()) {
            if (positive) {
                n.kind = Number::Unsigned;
                n.u = u;
                return n;
            }
            if (u >= 1 && u <= (std::uint64_t{1} << 63)) {
                n.kind = Number::Signed;
                // The magnitude 2^63 does not fit in int64_t, so it cannot be converted and then
                // negated; INT64_MIN is given directly.
                n.i = u == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(u);
                return n;
            }
            // -0 and integers below the signed range are floating point.
        }
    }
    n.kind = Number::Float;
    // No conversion is needed, but the sign is kept: -0 and -1e-99999999999 both give -0.0.
    if (to_zero || !nonzero) {
        n.f = positive ? 0.0 : -0.0;
        return n;
    }
    auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n.f);
    (void)p;
    // from_chars leaves n.f unchanged in this case, so the result must be chosen here. 1e400 has
    // magnitude 1 + 400 and is refused; 0.001e-400 has -2 - 400 and becomes zero.
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double; the decimal exponent tells which.
        std::int64_t magnitude = (*first != '0' ? static_cast<std::int64_t>(int_digits)
                                                : -static_cast<std::int64_t>(frac_leading_zeros)) +
                                 exponent;
        if (magnitude > 0) return unexpected(error("number out of range"));
        n.f = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || !std::isfinite(n.f)) {
        return unexpected(error("number out of range"));
    }
    return n;
}

// Starts at the sign, unlike parse_number, and checks the form alone. Nothing is converted, so
// 1e999 is skipped here though parse_number refuses it.
Result<void> Reader::skip_number() {
    if (peek_or_null() == '-') eat();
    auto first = peek();
    if (first) eat();
    if (first == '0') {
        if (is_digit(peek_or_null())) return unexpected(peek_error("invalid number"));
    } else if (first && is_digit(*first)) {
        while (is_digit(peek_or_null())) eat();
    } else {
        return unexpected(error("invalid number"));
    }
    if (peek_or_null() == '.') {
        eat();
        if (!is_digit(peek_or_null())) return unexpected(peek_error("invalid number"));
        while (is_digit(peek_or_null())) eat();
    }
    if (unsigned char e = peek_or_null(); e == 'e' || e == 'E') {
        eat();
        if (peek_or_null() == '+' || peek_or_null() == '-') eat();
        auto d = peek();
        if (d) eat();
        if (!d || !is_digit(*d)) return unexpected(error("invalid number"));
        while (is_digit(peek_or_null())) eat();
    }
    return {};
}

// Reads the misplaced value so that the message can show it, as in "invalid type: integer `42`,
// expected a string". A fault inside that value is returned instead. The caller has skipped white
// space and ruled out the end of input.
Error Reader::invalid_type_here(std::string_view expected) {
    std::string found;
    switch (unsigned char c = peek_or_null()) {
        case 'n':
        case 't':
        case 'f': {
            eat();
            std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
            if (auto r = parse_ident(rest); !r) return std::move(r).error();
            found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        }
        case '"': {
            eat();
            std::string s;
            if (auto r = parse_string(&s); !r) return std::move(r).error();
            found = "string " + quoted(s);
            break;
        }
        case '[':
        case '{':
            // Nothing of the value is read; the position is its opening bracket.
            return peek_error("invalid type: " + std::string(c == '[' ? "sequence" : "map") + ", expected " +
                              std::string(expected));
        default: {
            if (c != '-' && !is_digit(c)) return peek_error("expected value");
            std::size_t start = pos_;
            if (c == '-') eat();
            auto n = parse_number(c != '-', start);
            if (!n) return std::move(n).error();
            if (n->kind == Number::Unsigned)
                found = "integer `" + std::to_string(n->u) + "`";
            else if (n->kind == Number::Signed)
                found = "integer `" + std::to_string(n->i) + "`";
            else
                found = "floating point `" + float_text(n->f) + "`";
        }
    }
    // The cursor is now past the value, so the position is that of its last byte.
    return fix_position(unpositioned("invalid type: " + found + ", expected " + std::string(expected)));
}

Result<std::string> Reader::read_string() {
    auto c = skip_white_space();
    if (!c) return unexpected(peek_error(std::string(eof_value)));
    if (*c != '"') return unexpected(invalid_type_here("a string"));
    eat();
    std::string s;
    if (auto r = parse_string(&s); !r) return unexpected(std::move(r).error());
    return s;
}

// JSON null gives a successful Result holding an empty optional; failure is in the outer Result.
// Anything not starting with n must be a string.
Result<std::optional<std::string>> Reader::read_optional_string() {
    if (skip_white_space() == 'n') {
        eat();
        if (auto r = parse_ident("ull"); !r) return unexpected(std::move(r).error());
        return std::optional<std::string>();
    }
    auto s = read_string();
    if (!s) return unexpected(std::move(s).error());
    return std::optional<std::string>(std::move(*s));
}

// Only an integer literal from 0 to 2^64 - 1 passes. 1.0, -0 and larger integers are read as
// floating point and refused as the wrong type, while -1 is the right type with a bad value.
Result<std::uint64_t> Reader::read_u64() {
    auto c = skip_white_space();
    if (!c) return unexpected(peek_error(std::string(eof_value)));
    if (*c != '-' && !is_digit(*c)) return unexpected(invalid_type_here("u64"));
    std::size_t start = pos_;
    if (*c == '-') eat();
    auto n = parse_number(*c != '-', start);
    if (!n) return unexpected(std::move(n).error());
    switch (n->kind) {
        case Number::Unsigned:
            return n->u;
        case Number::Signed:
            return unexpected(fix_position(
                unpositioned("invalid value: integer `" + std::to_string(n->i) + "`, expected u64")));
        case Number::Float:
            break;
    }
    return unexpected(
        fix_position(unpositioned("invalid type: floating point `" + float_text(n->f) + "`, expected u64")));
}

Result<void> Reader::parse_colon() {
    auto c = skip_white_space();
    if (c == ':') {
        eat();
        return {};
    }
    return unexpected(peek_error(c ? "expected `:`" : std::string(eof_object)));
}

// The caller sets first to true before its loop, and it is cleared here at the first element. In
// [1, 2] the calls stop at 1, then past the comma at 2, then at the bracket with false. The
// bracket stays unread for end_sequence.
Result<bool> Reader::has_next_element(bool& first) {
    auto c = skip_white_space();
    if (c == ']') return false;
    // A comma before any element is not taken as a separator; it is left for the element's reader
    // to judge.
    if (c == ',' && !first) {
        eat();
        c = skip_white_space();
    } else if (c) {
        if (!first) return unexpected(peek_error("expected `,` or `]`"));
        first = false;
    } else {
        return unexpected(peek_error(std::string(eof_list)));
    }
    // A closing bracket without a comma before it returned above, so a bracket seen here follows a
    // comma.
    if (c == ']') return unexpected(peek_error("trailing comma"));
    if (!c) return unexpected(peek_error(std::string(eof_value)));
    return true;
}

// Works like has_next_element, but true also promises that the cursor is on the key's opening
// quote, which the caller must consume.
Result<bool> Reader::has_next_key(bool& first) {
    auto c = skip_white_space();
    if (c == '}') return false;
    if (c == ',' && !first) {
        eat();
        c = skip_white_space();
    } else if (c) {
        if (!first) return unexpected(peek_error("expected `,` or `}`"));
        first = false;
    } else {
        return unexpected(peek_error(std::string(eof_object)));
    }
    if (c == '"') return true;
    if (c == '}') return unexpected(peek_error("trailing comma"));
    if (c) return unexpected(peek_error("key must be a string"));
    return unexpected(peek_error(std::string(eof_value)));
}

// After a comma it looks one byte further to tell a trailing comma from surplus elements, such as
// a third one for a record of two.
Result<void> Reader::end_sequence() {
    auto c = skip_white_space();
    if (c == ']') {
        eat();
        return {};
    }
    if (c == ',') {
        eat();
        if (skip_white_space() == ']') return unexpected(peek_error("trailing comma"));
        return unexpected(peek_error("trailing characters"));
    }
    return unexpected(peek_error(c ? "trailing characters" : std::string(eof_list)));
}

Result<void> Reader::end_map() {
    auto c = skip_white_space();
    if (c == '}') {
        eat();
        return {};
    }
    if (c == ',') return unexpected(peek_error("trailing comma"));
    return unexpected(peek_error(c ? "trailing characters" : std::string(eof_object)));
}

// Accepts a record as an array, by position, or as an object, by name. read_field gets the index
// into shape.fields and must consume that value. It is not called for an absent field, so a
// default has to come from the caller.
Result<void> Reader::read_record(const RecordShape& shape,
                                 const std::function<Result<void>(std::size_t)>& read_field) {
    auto c = skip_white_space();
    if (!c) return unexpected(peek_error(std::string(eof_value)));
    const std::size_t count = shape.fields.size();
    std::size_t positional = 0;
    // ObjectOnly fields have no place in the array form. The loop below uses i directly as a field
    // index, so they must come after the other fields in the shape.
    for (const Field& f : shape.fields) positional += f.presence == Presence::ObjectOnly ? 0 : 1;
    Result<void> ret;
    Result<void> end;
    if (*c == '[') {
        eat();
        bool first = true;
        for (std::size_t i = 0; i < positional; ++i) {
            auto has = has_next_element(first);
            if (!has) {
                ret = unexpected(std::move(has).error());
                break;
            }
            if (!*has) {
                // The bracket is still unread, so the following fields find it again, and the
                // first one that is not Defaulted raises the length error.
                if (shape.fields[i].presence == Presence::Defaulted) continue;
                ret = unexpected(unpositioned(
                    "invalid length " + std::to_string(i) + ", expected " + std::string(shape.name) +
                    " with " + std::to_string(positional) + (positional == 1 ? " element" : " elements")));
                break;
            }
            if (ret = read_field(i); !ret) break;
        }
        // Read even after a fault: a short array is told at its closing bracket.
        end = end_sequence();
    } else if (*c == '{') {
        eat();
        // Records have few fields: their flags stay off the heap, which a
        // manifest of many entries would otherwise visit twice per entry.
        std::array<bool, 16> few{};
        std::unique_ptr<bool[]> many;
        bool* seen = few.data();
        if (count > few.size()) {
            many = std::make_unique<bool[]>(count);
            seen = many.get();
        }
        bool first = true;
        for (;;) {
            auto has = has_next_key(first);
            if (!has) {
                ret = unexpected(std::move(has).error());
                break;
            }
            if (!*has) break;
            eat();
            // Most keys hold no escape: told apart in place, without a copy.
            const std::size_t key_start = pos_;
            if (ret = parse_string(nullptr); !ret) break;
            // pos_ - 1 is the closing quote. For "ab" at index 0, key_start is 1 and pos_ is 4, so
            // two bytes are taken.
            std::string_view key = text_.substr(key_start, pos_ - 1 - key_start);
            std::string unescaped;
            if (key.find('\\') != std::string_view::npos) {
                pos_ = key_start;
                if (ret = parse_string(&unescaped); !ret) break;
                key = unescaped;
            }
            std::size_t index = count;
            for (std::size_t i = 0; i < count; ++i)
                if (shape.fields[i].name == key) index = i;
            if (index < count && seen[index]) {
                ret = unexpected(
                    error("duplicate field `" + std::string(key) + "`"));  // at the key's closing quote
                break;
            }
            if (ret = parse_colon(); !ret) break;
            // An unknown key is no fault, even when repeated, but its value must still be
            // well-formed JSON.
            if (index == count) {
                if (ret = skip_value(); !ret) break;
                continue;
            }
            seen[index] = true;
            if (ret = read_field(index); !ret) break;
        }
        // Missing fields are looked for only once the object was read without a fault. The first
        // in shape order is named; absent Defaulted and ObjectOnly fields pass.
        if (ret) {
            for (std::size_t i = 0; i < count; ++i) {
                if (!seen[i] && shape.fields[i].presence == Presence::Required) {
                    ret =
                        unexpected(unpositioned("missing field `" + std::string(shape.fields[i].name) + "`"));
                    break;
                }
            }
        }
        // Runs before fix_position, so a missing field is told at the closing brace: column 2 for
        // {}.
        end = end_map();
    } else {
        return unexpected(invalid_type_here(shape.name));
    }
    // A fault from the contents wins over one from the closing bracket.
    if (!ret) return unexpected(fix_position(std::move(ret).error()));
    return end;
}

// A callback that consumes too little is noticed on the next turn, when neither a comma nor a
// bracket follows.
Result<void> Reader::read_sequence(const std::function<Result<void>()>& read_element) {
    auto c = skip_white_space();
    if (!c) return unexpected(peek_error(std::string(eof_value)));
    if (*c != '[') return unexpected(invalid_type_here("a sequence"));
    eat();
    Result<void> ret;
    bool first = true;
    for (;;) {
        auto has = has_next_element(first);
        if (!has) {
            ret = unexpected(std::move(has).error());
            break;
        }
        if (!*has) break;
        if (ret = read_element(); !ret) break;
    }
    // Called after a fault as well. Its own error is then dropped, but the cursor may move past
    // the bracket, which decides the place of an error that has none yet.
    Result<void> end = end_sequence();
    if (!ret) return unexpected(fix_position(std::move(ret).error()));
    return end;
}

Result<void> Reader::skip_value() {
    // Open arrays and objects live on this heap stack, not on the call stack,
    // so any depth is fine. The texts are those of the typed reading.
    std::vector<char> open;
    // Ends past the colon, so the outer loop can go straight on to the member's value.
    auto read_key = [&]() -> Result<void> {
        auto c = skip_white_space();
        if (c != '"') return unexpected(peek_error(c ? "key must be a string" : std::string(eof_value)));
        eat();
        if (auto r = parse_string(nullptr); !r) return r;
        return parse_colon();
    };
    // Each turn starts one value. For {"a":[1]} it pushes '{', then '[', then skips 1; the inner
    // loop pops both and returns.
    for (;;) {
        auto c = skip_white_space();
        if (!c) return unexpected(peek_error(std::string(eof_value)));
        switch (*c) {
            case 'n':
            case 't':
            case 'f': {
                eat();
                if (auto r = parse_ident(*c == 'n' ? "ull" : *c == 't' ? "rue" : "alse"); !r) return r;
                break;
            }
            case '"': {
                eat();
                if (auto r = parse_string(nullptr); !r) return r;
                break;
            }
            case '[': {
                eat();
                auto first = skip_white_space();
                if (!first) return unexpected(peek_error(std::string(eof_list)));
                if (first == ']') {
                    eat();
                    break;
                }
                // Only arrays and objects with contents are pushed. An empty one has ended already
                // and goes to the closing loop like a plain value.
                open.push_back('[');
                continue;
            }
            case '{': {
                eat();
                auto first = skip_white_space();
                if (!first) return unexpected(peek_error(std::string(eof_object)));
                if (first == '}') {
                    eat();
                    break;
                }
                if (first != '"') return unexpected(peek_error("key must be a string"));
                if (auto r = read_key(); !r) return r;
                open.push_back('{');
                continue;
            }
            default:
                if (*c != '-' && !is_digit(*c)) return unexpected(peek_error("expected value"));
                if (auto r = skip_number(); !r) return r;
        }
        // A value has ended: close what ends with it, up to the next element.
        for (;;) {
            // With nothing open the skipped value is complete. The cursor is just behind it, and
            // white space after it is left unread.
            if (open.empty()) return {};
            char frame = open.back();
            char closing = frame == '[' ? ']' : '}';
            auto next_c = skip_white_space();
            if (!next_c) return unexpected(peek_error(std::string(frame == '[' ? eof_list : eof_object)));
            if (*next_c == closing) {
                eat();
                open.pop_back();
                continue;
            }
            if (*next_c != ',')
                return unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
            eat();
            // If the input ends after the comma, read_key or the next turn of the outer loop
            // reports it.
            if (skip_white_space() == closing) return unexpected(peek_error("trailing comma"));
            if (frame == '{') {
                if (auto r = read_key(); !r) return r;
            }
            break;
        }
    }
}

// Reading one value does not look at what follows it, so without this call "1 2" would pass as 1.
// Here it fails at column 3.
Result<void> Reader::finish() {
    if (skip_white_space()) return unexpected(peek_error("trailing characters"));
    return {};
}

}  // namespace quenwold::json
