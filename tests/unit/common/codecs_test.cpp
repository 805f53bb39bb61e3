/*
 * Tests hex encoding and decoding, including the wording of decode errors, and SHA-256 digests
 * computed in one call or fed in pieces to a reusable hasher.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/hex.hpp"
#include "common/sha256.hpp"

namespace velor::common {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    // The explicit length 4 keeps the leading zero byte, which a plain C-string constructor would
    // treat as the end.
    EXPECT_EQ(hex_encode(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
    EXPECT_EQ(hex_encode(""), "");
    EXPECT_EQ(*hex_decode("0001abff"), std::string("\x00\x01\xAB\xFF", 4));
    EXPECT_EQ(*hex_decode("ABFF"), "\xAB\xFF");
    EXPECT_EQ(*hex_decode(""), "");
}

TEST(Hex, RefusesBadDigits) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "Odd number of digits"},
        {"0g", "Invalid character 'g' at position 1"},
        {"g0", "Invalid character 'g' at position 0"},
        {"00 1", "Invalid character ' ' at position 2"},
        {"0\n", "Invalid character '\\n' at position 1"},
        {"0\x01", "Invalid character '\\u{1}' at position 1"},
        {"0\xE9", "Invalid character '\xC3\xA9' at position 1"},
    };
    for (const auto& [text, reason] : cases) {
        auto result = hex_decode(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.reason(), reason);
    }
}

TEST(Sha256, KnownDigestsWholeAndInParts) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // One million 'a' is fed in 4096-byte chunks, so the last chunk holds only 576 bytes
    // (1,000,000 = 244*4096 + 576). The substr call clamps it without going out of range.
    std::string million(1'000'000, 'a');
    Sha256 hash;
    for (std::size_t i = 0; i < million.size(); i += 4096)
        hash.update(std::string_view(million).substr(i, 4096));
    Sha256Digest parts = hash.finish();
    EXPECT_EQ(
        hex_encode(std::string_view(reinterpret_cast<const char*>(parts.data()), parts.size())),
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // After finish the object starts over.
    hash.update("abc");
    // Equal to a one-shot digest only if finish reset every bit of state, including the buffered
    // bytes and the length.
    EXPECT_EQ(hash.finish(), sha256("abc"));
}

} // namespace
} // namespace velor::common
