// Base64 (RFC 4648) with strict decoding: the alphabet's symbols only, canonical padding where
// padding is used, and no stray bits in the last symbol. Decoding failures read "Invalid symbol
// 46, offset 3.", "Invalid input length.", "Invalid padding." or "Invalid last symbol 66,
// offset 1." (the byte in decimal, the offset from 0).
#pragma once

#include <string>
#include <string_view>

#include "common/outcome.hpp"

namespace velor::common {

enum class Base64Alphabet {
    standard, // A-Z a-z 0-9 + /
    url_safe, // A-Z a-z 0-9 - _
};

enum class Base64Padding {
    padded,   // "=" to a multiple of four symbols, required when decoding
    unpadded, // no "=", refused when decoding
};

std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);

// The decoded bytes (in a std::string, which holds any byte).
Outcome<std::string> base64_decode(std::string_view text,
                                   Base64Alphabet alphabet = Base64Alphabet::standard,
                                   Base64Padding padding = Base64Padding::padded);

} // namespace velor::common
