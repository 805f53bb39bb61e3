/*
 * Converts bytes to lower-case hex and back. Decoding reads the text two digits at a time through
 * digit_value. The first character that is not a hex digit ends decoding with a failure that names
 * the character, through quoted_byte, and its zero-based position.
 */
#include "common/hex.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace velor::common {

namespace {

// Returns -1 for anything that is not a hex digit of either case, and the caller tests for that
// sign.
int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The offending byte as a quoted character: printable ones as they are (a byte above 0x7F is
// taken as the Latin-1 character it codes), the rest as an escape.
std::string quoted_byte(char c) {
    auto b = static_cast<std::uint8_t>(c);
    switch (c) {
    case '\'':
        return "'\\''";
    case '\\':
        return "'\\\\'";
    case '\n':
        return "'\\n'";
    case '\r':
        return "'\\r'";
    case '\t':
        return "'\\t'";
    case '\0':
        return "'\\0'";
    default:
        break;
    }
    // Bytes outside these ranges fall through to the escape: control bytes, 0x7F, 0x80 to 0x9F and
    // 0xAD.
    if ((b >= 0x20 && b < 0x7F) || (b >= 0xA0 && b != 0xAD)) {
        std::string out = "'";
        append_utf8(out, b);
        return out + "'";
    }
    return fmt::format("'\\u{{{:x}}}'", b);
}

} // namespace

std::string hex_encode(std::string_view bytes) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<std::uint8_t>(c);
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

Outcome<std::string> hex_decode(std::string_view text) {
    // An odd length is refused before any digit is looked at, so text[i + 1] below always lies
    // within the text.
    if (text.size() % 2 != 0)
        return Failure{"Odd number of digits"};
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit_value(text[i]);
        if (high < 0)
            return Failure{
                fmt::format("Invalid character {} at position {}", quoted_byte(text[i]), i)};
        int low = digit_value(text[i + 1]);
        if (low < 0)
            return Failure{fmt::format("Invalid character {} at position {}",
                                       quoted_byte(text[i + 1]), i + 1)};
        // The pair "4f" gives 4 * 16 + 15 = 79.
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

} // namespace velor::common
