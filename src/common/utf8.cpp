/*
 * Decodes, validates, counts, truncates and converts UTF-8. Each function walks the text with
 * next_sequence, which classifies the sequence at one position as valid, invalid or incomplete and
 * reports how many bytes it covers; each invalid or incomplete span becomes one U+FFFD.
 * Utf8Decoder keeps an incomplete sequence from the end of one chunk in pending_ and joins it with
 * the start of the next chunk.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace velor::common {

namespace {

enum class Kind { valid, invalid, incomplete };

struct Sequence {
    Kind kind;
    std::size_t length; // bytes it covers
    char32_t scalar;    // for a valid sequence
};

// The sequence that starts at s[i], by the well-formed byte ranges of the Unicode standard
// (table 3-7): an invalid one covers the lead byte and the continuation bytes that were still
// acceptable.
Sequence next_sequence(std::string_view s, std::size_t i) {
    auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80)
        return {Kind::valid, 1, b0};
    std::size_t more;
    // For some lead bytes the allowed range of the second byte is narrowed, which refuses overlong
    // forms, surrogates and values above U+10FFFF; every later byte uses 0x80 to 0xBF.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    char32_t scalar;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        more = 1;
        scalar = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        more = 2;
        scalar = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        more = 3;
        scalar = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never lead a sequence, so each one is a single
        // invalid byte.
        return {Kind::invalid, 1, 0};
    }
    for (std::size_t k = 1; k <= more; ++k) {
        // A valid prefix cut off by the end of the text is incomplete and covers the k bytes seen:
        // "\xE2\x82" at the end gives length 2.
        if (i + k >= s.size())
            return {Kind::incomplete, k, 0};
        auto b = static_cast<std::uint8_t>(s[i + k]);
        // The offending byte is not covered, so it is read again as the start of the next
        // sequence: "\xE0\x80" is invalid with length 1, because 0x80 is below 0xA0.
        if (b < lo || b > hi)
            return {Kind::invalid, k, 0};
        scalar = (scalar << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {Kind::valid, more + 1, scalar};
}

// Appends the valid text of `bytes` to `out`; returns where an incomplete tail starts (or the
// size when there is none).
std::size_t decode_into(std::string_view bytes, std::string& out) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        Sequence seq = next_sequence(bytes, i);
        if (seq.kind == Kind::incomplete)
            return i;
        if (seq.kind == Kind::valid)
            out.append(bytes.substr(i, seq.length));
        else
            out.append(replacement_character);
        i += seq.length;
    }
    return i;
}

} // namespace

std::string Utf8Decoder::decode(std::string_view chunk) {
    std::string out;
    out.reserve(chunk.size() + pending_.size());
    if (!pending_.empty()) {
        // Complete the held-back sequence with at most three bytes of this chunk. The held
        // bytes are a valid prefix, so whatever ends the sequence lies in the chunk.
        std::size_t held = pending_.size();
        // A sequence needs at most three more bytes, so a chunk of three or more bytes cannot
        // leave joined incomplete; incomplete therefore means the whole chunk went into pending_.
        std::string joined = pending_ + std::string(chunk.substr(0, 3));
        Sequence seq = next_sequence(joined, 0);
        if (seq.kind == Kind::incomplete) {
            pending_ = std::move(joined);
            return out;
        }
        if (seq.kind == Kind::valid)
            out.append(std::string_view(joined).substr(0, seq.length));
        else
            out.append(replacement_character);
        pending_.clear();
        // The covered length is never below held, because the held bytes are a valid prefix:
        // pending "\xE2\x82" with chunk "\xAC!" gives length 3, so one chunk byte is removed.
        chunk.remove_prefix(seq.length - held);
    }
    std::size_t tail = decode_into(chunk, out);
    pending_.assign(chunk.substr(tail));
    return out;
}

std::string Utf8Decoder::finish() {
    std::string out;
    std::size_t tail = decode_into(pending_, out);
    // pending_ only holds an incomplete prefix, so decode_into appends nothing and this adds the
    // one U+FFFD for it.
    if (tail < pending_.size())
        out.append(replacement_character);
    pending_.clear();
    return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    Utf8Decoder decoder;
    std::string out = decoder.decode(bytes);
    out += decoder.finish();
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        Sequence seq = next_sequence(bytes, i);
        if (seq.kind != Kind::valid)
            return false;
        i += seq.length;
    }
    return true;
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    // An incomplete tail counts as one scalar, matching the single U+FFFD that finish writes for
    // it.
    for (std::size_t i = 0; i < text.size(); ++count)
        i += next_sequence(text, i).length;
    return count;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t length = next_sequence(text, end).length;
        // Stops before the first sequence that would cross the limit: "aé" (3 bytes) with
        // max_bytes 2 gives "a".
        if (end + length > max_bytes)
            break;
        end += length;
    }
    return text.substr(0, end);
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        out.append(replacement_character);
    } else if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u32string to_scalars(std::string_view text) {
    std::u32string out;
    // Each scalar takes at least one byte, so the byte count is an upper bound on the result.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Sequence seq = next_sequence(text, i);
        out += seq.kind == Kind::valid ? seq.scalar : U'\uFFFD';
        i += seq.length;
    }
    return out;
}

} // namespace velor::common
