/*
 * Encodes bytes as base64 in the standard or URL-safe alphabet and decodes it back strictly.
 * Encoding turns each three bytes into four 6-bit symbols. A one- or two-byte remainder becomes
 * two or three symbols, followed by '=' when padded. Decoding maps symbols through a 256-entry
 * table built at compile time and converts every complete group but the last in a plain loop. It
 * leaves the last one to four symbols to decode_tail, which checks padding, length and stray bits.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace velor::common {

namespace {

constexpr std::string_view standard_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values lie in 0..63, so 0xFF marks every byte outside the alphabet, '=' included.
constexpr std::uint8_t invalid = 0xFF;
constexpr char pad = '=';

std::string_view symbols_of(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::standard ? standard_symbols : url_safe_symbols;
}

using DecodeTable = std::array<std::uint8_t, 256>;

// Every byte starts invalid, then each symbol maps to its index; being constexpr, both tables
// below exist at compile time.
constexpr DecodeTable make_table(std::string_view symbols) {
    DecodeTable table{};
    for (auto& entry : table)
        entry = invalid;
    for (std::size_t i = 0; i < symbols.size(); ++i)
        table[static_cast<std::uint8_t>(symbols[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr DecodeTable standard_table = make_table(standard_symbols);
constexpr DecodeTable url_safe_table = make_table(url_safe_symbols);

// The byte is printed as an unsigned decimal, so a char such as 0xFF shows as 255 rather than a
// negative number.
Failure invalid_symbol(std::size_t offset, char byte) {
    return Failure{
        fmt::format("Invalid symbol {}, offset {}.", static_cast<std::uint8_t>(byte), offset)};
}

// The last one to four symbols, which may carry padding and fewer than three bytes.
Outcome<std::string> decode_tail(std::string_view text, std::size_t start, const DecodeTable& table,
                                 Base64Padding padding, std::string out) {
    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    char last_symbol = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        char b = text[i];
        if (b == pad) {
            if (i - start < 2) // padding can only follow two or three symbols
                return invalid_symbol(i, b);
            if (pads++ == 0)
                first_pad = i;
            continue;
        }
        if (pads > 0) // a symbol after padding: the padding is what is out of place
            return invalid_symbol(first_pad, pad);
        std::uint8_t m = table[static_cast<std::uint8_t>(b)];
        if (m == invalid)
            return invalid_symbol(i, b);
        last_symbol = b;
        morsels[count++] = m;
    }
    // A lone symbol cannot make a whole byte; an empty text passes every check here and decodes to
    // nothing.
    if (!text.empty() && count < 2)
        return Failure{"Invalid input length."};
    // Padded input needs symbols plus '=' to fill a group of four, so padded text must be a
    // multiple of four long; unpadded input may hold no '=' at all.
    bool padding_ok = padding == Base64Padding::padded ? (pads + count) % 4 == 0 : pads == 0;
    if (!padding_ok)
        return Failure{"Invalid padding."};
    std::uint32_t bits = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                         (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    // Two symbols give one byte, three give two, four give three. The mask below covers the bits
    // past those bytes, which must be zero: for "QQ==" bits is 0x41000000 and the mask 0x00FFFFFF,
    // so it decodes to 0x41, while "QR==" sets bit 20 and fails at offset 1.
    std::size_t bytes = count * 6 / 8;
    std::uint32_t unused = bytes == 0 ? ~std::uint32_t{0} : ~std::uint32_t{0} >> (bytes * 8);
    if ((bits & unused) != 0)
        return Failure{fmt::format("Invalid last symbol {}, offset {}.",
                                   static_cast<std::uint8_t>(last_symbol), start + count - 1)};
    for (std::size_t i = 0; i < bytes; ++i)
        out += static_cast<char>((bits >> (24 - 8 * i)) & 0xFF);
    return out;
}

} // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    std::string_view symbols = symbols_of(alphabet);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16) |
                          (std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8) |
                          static_cast<std::uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += symbols[(v >> shift) & 0x3F];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte gives two symbols and "=="; two give three symbols and one "="; for
    // example "A" becomes "QQ==".
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
        if (rest == 2)
            v |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
        out += symbols[(v >> 18) & 0x3F];
        out += symbols[(v >> 12) & 0x3F];
        if (rest == 2)
            out += symbols[(v >> 6) & 0x3F];
        if (padding == Base64Padding::padded)
            out.append(3 - rest, pad);
    }
    return out;
}

Outcome<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                   Base64Padding padding) {
    const DecodeTable& table =
        alphabet == Base64Alphabet::standard ? standard_table : url_safe_table;
    std::size_t rest = text.size() % 4;
    // A lone trailing symbol is reported as the byte it is when it is not a symbol at all
    // (often a line break), which says more than "invalid length".
    if (rest == 1) {
        char last = text.back();
        if (last != pad && table[static_cast<std::uint8_t>(last)] == invalid)
            return invalid_symbol(text.size() - 1, last);
    }
    // Every complete group but the last is decoded here; the last one may hold padding.
    std::size_t body = text.size() - rest;
    // When the length is a multiple of four, the last full group is held back from the loop so
    // decode_tail can handle its padding and last symbol; other lengths leave their partial group
    // to decode_tail.
    if (rest == 0 && body >= 4)
        body -= 4;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // As '=' is invalid in the table, padding in any group but the last is refused here as
            // an invalid symbol.
            std::uint8_t m = table[static_cast<std::uint8_t>(text[i + k])];
            if (m == invalid)
                return invalid_symbol(i + k, text[i + k]);
            v = (v << 6) | m;
        }
        out += static_cast<char>((v >> 16) & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }
    return decode_tail(text, body, table, padding, std::move(out));
}

} // namespace velor::common
