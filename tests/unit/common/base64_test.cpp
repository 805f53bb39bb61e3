/*
 * Checks the Base64 encoder and decoder against the standard vectors, round trips in every
 * alphabet and padding form, and the exact reason string the strict decoder gives for each kind of
 * bad input.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velor::common {
namespace {

// Lengths 0 to 6 cover every remainder of the byte count modulo 3, so each padding form is met:
// one leftover byte gives "==" and two give "=".
TEST(Base64, EncodesTheStandardVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(*base64_decode(text), bytes);
    }
    // The bytes 0xFB 0xFF split into the 6-bit groups 62, 63 and 60, which are the two symbols in
    // which the alphabets differ. Standard gives "+/8=" and url_safe gives "-_8=".
    EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
    EXPECT_EQ(base64_encode("\xFB\xFF", Base64Alphabet::url_safe), "-_8=");
    EXPECT_EQ(base64_encode("\xFB\xFF", Base64Alphabet::url_safe, Base64Padding::unpadded), "-_8");
    EXPECT_EQ(base64_encode("f", Base64Alphabet::standard, Base64Padding::unpadded), "Zg");
}

// Covers lengths 0 to 69 in all four forms. The next byte is appended only after the checks, so
// the first round tests the empty string. The formula (i*97+13)&0xFF also yields bytes above 0x7F.
TEST(Base64, RoundTripsEveryLengthInEveryForm) {
    std::string bytes;
    for (int i = 0; i < 70; ++i) {
        for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
            for (auto padding : {Base64Padding::padded, Base64Padding::unpadded}) {
                auto text = base64_encode(bytes, alphabet, padding);
                auto back = base64_decode(text, alphabet, padding);
                ASSERT_TRUE(back.ok()) << text << ": " << back.reason();
                EXPECT_EQ(*back, bytes);
            }
        }
        bytes += static_cast<char>((i * 97 + 13) & 0xFF);
    }
}

// The default alphabet and padding apply to any case that does not name them.
struct DecodeError {
    std::string text;
    std::string reason;
    Base64Alphabet alphabet = Base64Alphabet::standard;
    Base64Padding padding = Base64Padding::padded;
};

// Offsets are zero-based byte positions, and symbol numbers are decimal byte values. "AB==" fails
// because 'B' (66) leaves nonzero bits past the last whole byte. A length of 4n+1, as in "hello",
// can never be valid.
TEST(Base64, StrictDecodingNamesTheFault) {
    const DecodeError cases[] = {
        {"A", "Invalid input length."},
        {"AAAAA", "Invalid input length."},
        {"hello", "Invalid input length."},
        {"AA", "Invalid padding."},
        {"AAA", "Invalid padding."},
        {"AA=", "Invalid padding."},
        {"AB==", "Invalid last symbol 66, offset 1."},
        {"AAB=", "Invalid last symbol 66, offset 2."},
        {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
        {"=", "Invalid symbol 61, offset 0."},
        {"====", "Invalid symbol 61, offset 0."},
        {"A===", "Invalid symbol 61, offset 1."},
        {"AA=A", "Invalid symbol 61, offset 2."},
        {"AA===", "Invalid symbol 61, offset 2."},
        {"AAAA=", "Invalid symbol 61, offset 4."},
        {"AA==AA==", "Invalid symbol 61, offset 2."},
        {"AAAA\n", "Invalid symbol 10, offset 4."},
        {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        {"Zm9v.mFy", "Invalid symbol 46, offset 4."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"-_8=", "Invalid symbol 45, offset 0."},
        {"+/8=", "Invalid symbol 43, offset 0.", Base64Alphabet::url_safe},
        {"AA==", "Invalid padding.", Base64Alphabet::standard, Base64Padding::unpadded},
        {"AB", "Invalid last symbol 66, offset 1.", Base64Alphabet::standard,
         Base64Padding::unpadded},
        {"\xFF\xFF\xFF\xFF", "Invalid symbol 255, offset 0."},
    };
    for (const auto& c : cases) {
        auto result = base64_decode(c.text, c.alphabet, c.padding);
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.reason(), c.reason) << c.text;
    }
    // In unpadded mode two symbols carry one byte, so "AA" gives a single zero byte.
    EXPECT_EQ(*base64_decode("AA", Base64Alphabet::standard, Base64Padding::unpadded),
              std::string(1, '\0'));
    EXPECT_EQ(*base64_decode(""), "");
}

} // namespace
} // namespace velor::common
