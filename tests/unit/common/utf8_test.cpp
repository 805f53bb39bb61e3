#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velor::common {
namespace {

const std::string fffd(replacement_character);

struct LossyCase {
    std::string bytes;
    std::string text;
};

// One U+FFFD per maximal ill-formed subpart, as the Unicode standard recommends.
TEST(Utf8Lossy, OnlyInvalidBytesBecomeReplacementCharacters) {
    const LossyCase cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x8E\x89", "\xF0\x9F\x8E\x89"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\x80", fffd},
        {"\xC0\xAF", fffd + fffd},            // overlong lead bytes never start a character
        {"\xE0\x80\x80", fffd + fffd + fffd}, // E0 needs A0..BF next
        {"\xED\xA0\x80", fffd + fffd + fffd}, // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // beyond U+10FFFF
        {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
        {"\xE2\x82"
         "x",
         fffd + "x"}, // a cut sequence is one subpart
        {"\xF0\x9F\x8E"
         "a",
         fffd + "a"},
        {"\xE2\x82", fffd}, // cut by the end of the text
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8Decoder, CharactersSplitBetweenChunksArriveWhole) {
    std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89z"; // 1, 2, 3 and 4 byte characters
    for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
            Utf8Decoder decoder;
            std::string out = decoder.decode(text.substr(0, cut1));
            out += decoder.decode(text.substr(cut1, cut2 - cut1));
            out += decoder.decode(text.substr(cut2));
            out += decoder.finish();
            EXPECT_EQ(out, text) << cut1 << "," << cut2;
        }
    }
    Utf8Decoder bytewise;
    std::string out;
    for (char c : text)
        out += bytewise.decode(std::string(1, c));
    EXPECT_FALSE(bytewise.has_pending());
    EXPECT_EQ(out + bytewise.finish(), text);
}

TEST(Utf8Decoder, HoldsOnlyWhatCanStillBecomeACharacter) {
    Utf8Decoder decoder;
    EXPECT_EQ(decoder.decode("ok\xE2\x82"), "ok");
    EXPECT_TRUE(decoder.has_pending());
    // The next chunk does not continue the sequence: it was ill-formed after all.
    EXPECT_EQ(decoder.decode("x"), fffd + "x");
    EXPECT_FALSE(decoder.has_pending());

    // A prefix that can never complete is replaced at once, not held.
    EXPECT_EQ(decoder.decode("\xE0\x80"), fffd + fffd);
    EXPECT_FALSE(decoder.has_pending());

    // The end of the stream flushes a held sequence as one replacement.
    EXPECT_EQ(decoder.decode("\xF0\x9F"), "");
    EXPECT_EQ(decoder.decode("\x8E"), "");
    EXPECT_EQ(decoder.finish(), fffd);
    EXPECT_EQ(decoder.finish(), "");

    // A held lead byte followed by a new lead byte.
    EXPECT_EQ(decoder.decode("\xC3"), "");
    EXPECT_EQ(decoder.decode("\xC3\xA9"), fffd + "\xC3\xA9");
}

TEST(Utf8, ValidationCountingAndTruncation) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("\xE6\x97\xA5\xE6\x9C\xAC"));
    EXPECT_FALSE(is_valid_utf8("\xE6\x97"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC1\xBF"));

    EXPECT_EQ(count_scalars(""), 0u);
    EXPECT_EQ(count_scalars("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89"), 4u);
    EXPECT_EQ(count_scalars("\xE0\x80\x80"), 3u); // as three U+FFFD

    std::string text = "ab\xE2\x82\xAC"
                       "cd"; // a b € c d
    EXPECT_EQ(truncate_utf8(text, 100), text);
    EXPECT_EQ(truncate_utf8(text, 2), "ab");
    EXPECT_EQ(truncate_utf8(text, 3), "ab");
    EXPECT_EQ(truncate_utf8(text, 4), "ab");
    EXPECT_EQ(truncate_utf8(text, 5), "ab\xE2\x82\xAC");
    EXPECT_EQ(truncate_utf8(text, 0), "");
}

TEST(Utf8, ScalarsAndBack) {
    std::string out;
    for (char32_t c :
         {U'a', U'\u00E9', U'\u20AC', U'\U0001F389', char32_t{0xD800}, char32_t{0x110000}})
        append_utf8(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89" + fffd + fffd);
    EXPECT_EQ(to_scalars("a\xC3\xA9\xFF"), std::u32string(U"a\u00E9\uFFFD"));
}

} // namespace
} // namespace velor::common
