/*
 * Checks the Unicode helpers on UTF-8 strings and single code points: case mapping in both
 * directions, the white space and alphabetic tests, and display width in terminal columns.
 */
#include "common/unicode.hpp"

#include <gtest/gtest.h>

namespace velor::common {
namespace {

TEST(Unicode, CaseMappingIsFullAndLocaleIndependent) {
    // Full mapping can change length: the character between stra and e stays as it is in lower
    // case but becomes SS in upper case. A lone invalid byte comes out as the replacement
    // character in both mappings, and the letter after it is still mapped.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        // text, lower, upper
        {"Hello", "hello", "HELLO"},
        {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", "\xC3\x80\xC3\x89\xC3\x8E"},
        {"stra\xC3\x9F"
         "e",
         "stra\xC3\x9F"
         "e",
         "STRASSE"},
        // Final sigma: ΟΔΟΣ -> οδος
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
         "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
        // The root locale has no Turkish rules: i upper-cases to I.
        {"i", "i", "I"},
        {"\xFF"
         "A",
         "\xEF\xBF\xBD"
         "a",
         "\xEF\xBF\xBD"
         "A"},
        {"", "", ""},
    };
    for (const auto& [text, lower, upper] : cases) {
        EXPECT_EQ(to_lower(text), lower) << text;
        EXPECT_EQ(to_upper(text), upper) << text;
    }
}

TEST(Unicode, WhiteSpaceAndAlphabeticProperties) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u2003', U'\u3000', U'\u2028'})
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    // U+200B takes no width, yet it does not count as white space.
    for (char32_t c : {U'a', U'_', U'\u200B', U'0'})
        EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U'a', U'Z', U'\u00E9', U'\u65E5', U'\u0416', U'\u0639'})
        EXPECT_TRUE(is_alphabetic(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U'1', U'-', U' ', U'_', U'\U0001F389'})
        EXPECT_FALSE(is_alphabetic(c)) << static_cast<unsigned>(c);
}

TEST(Unicode, DisplayWidth) {
    // Wide characters count 2 and combining marks, zero width space and controls count 0. The jamo
    // pair takes 2 columns in all, not 4. An invalid byte counts as its 1-column replacement.
    const std::pair<std::string, std::size_t> cases[] = {
        {"abc", 3},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 4}, // 日本
        {"e\xCC\x81", 1},                // e + combining acute
        {"\xF0\x9F\x8E\x89", 2},         // 🎉
        {"\xE2\x80\x8B", 0},             // zero width space
        {"\xEF\xBD\xB1", 1},             // halfwidth katakana
        {"\xEF\xBC\xA1", 2},             // fullwidth A
        {"\xED\x95\x9C", 2},             // 한
        {"\xE1\x84\x80\xE1\x85\xA1", 2}, // jamo L + V
        {"\xC2\xAD", 1},                 // soft hyphen
        {"\x1B\t", 0},                   // controls
        {"\xFF", 1},                     // as U+FFFD
    };
    for (const auto& [text, width] : cases)
        EXPECT_EQ(display_width(text), width) << text;
}

} // namespace
} // namespace velor::common
