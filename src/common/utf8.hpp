// UTF-8 helpers: lossy decoding of byte streams that arrive in chunks, validation, counting and
// truncation on scalar boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velor::common {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD"; // U+FFFD

// Turns a byte stream into valid UTF-8 text chunk by chunk. A sequence cut by the end of a chunk
// is held back and completed by the next chunk, so a character split between two reads arrives
// whole; only bytes that can never form a character become U+FFFD, one per maximal ill-formed
// subpart (the Unicode recommendation that browsers and most decoders follow).
class Utf8Decoder {
public:
    std::string decode(std::string_view chunk);
    // The end of the stream: a sequence still held back becomes U+FFFD.
    std::string finish();
    bool has_pending() const { return !pending_.empty(); }

private:
    std::string pending_; // at most three bytes of an incomplete sequence
};

// The whole text decoded as one stream.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Unicode scalar values in the text; each ill-formed subpart counts as the one U+FFFD it would
// become.
std::size_t count_scalars(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not cut a character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// Appends the UTF-8 form of a scalar value (U+FFFD for a surrogate or a value beyond U+10FFFF).
void append_utf8(std::string& out, char32_t scalar);

// The scalar values of the text, ill-formed subparts as U+FFFD.
std::u32string to_scalars(std::string_view text);

} // namespace velor::common
