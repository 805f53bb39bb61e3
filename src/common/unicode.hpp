// Unicode properties and case mapping through ICU, independent of the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velor::common {

// Full case mapping with the root locale's rules (so "ß" upper-cases to "SS" and a final
// capital sigma lower-cases to "ς"); bytes that are not UTF-8 become U+FFFD first.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The Unicode White_Space and Alphabetic properties.
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);

// Columns a terminal or monospace grid gives the character: 2 for East Asian wide and
// fullwidth characters and emoji shown as pictures, 0 for combining marks, format and default
// ignorable characters (zero width space, variation selectors, joiners), Hangul medial vowels
// and final consonants and control characters, 1 for the rest (the soft hyphen included).
int scalar_width(char32_t c);

// The sum of `scalar_width` over the text; bytes that are not UTF-8 count as U+FFFD.
std::size_t display_width(std::string_view text);

} // namespace velor::common
