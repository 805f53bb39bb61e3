/*
 * Checks the random-number helpers. Fixed byte patterns must format into version-4 UUID text with
 * the version and variant bits forced. The OS source must give distinct, well-formed UUIDs and
 * fill large buffers. Two seeded sources with the same seed must replay the same sequence. `below`
 * must stay under its bound and must refuse a bound of zero.
 */
#include "runtime/random.hpp"

#include <array>
#include <set>

#include <gtest/gtest.h>

namespace velor::runtime {
namespace {

// Accepts only the 36-character 8-4-4-4-12 layout in lowercase hex, with dashes at 8, 13, 18 and
// 23. Uppercase digits are rejected.
bool is_v4_uuid_text(const std::string& text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 opens the third group, which holds the version nibble. Index 19 opens the fourth
    // group, where the variant bits `10` leave only 8, 9, a or b as the first hex digit.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(RandomTest, UuidTextSetsVersionAndVariantBits) {
    struct Case {
        std::uint8_t fill;
        const char* text;
    };
    const Case cases[] = {
        {0x00, "00000000-0000-4000-8000-000000000000"},
        {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 16> bytes{};
        bytes.fill(c.fill);
        EXPECT_EQ(format_uuid_v4(bytes), c.text);
    }
    std::array<std::uint8_t, 16> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(i);
    // Only bytes 6 and 8 change. 0x06 becomes 0x46 because its high nibble is replaced by the
    // version 4. 0x08 becomes 0x88 because its top two bits are set to `10`.
    EXPECT_EQ(format_uuid_v4(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

TEST(RandomTest, OsSourceGivesDistinctWellFormedUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto uuid = os_random().uuid_v4();
        ASSERT_TRUE(uuid.ok());
        EXPECT_TRUE(is_v4_uuid_text(*uuid)) << *uuid;
        seen.insert(*uuid);
    }
    // A v4 UUID keeps 122 random bits, so a repeat in 1000 draws would point at the source rather
    // than at chance.
    EXPECT_EQ(seen.size(), 1000u);
    auto big = os_random().bytes(1000); // more than one getrandom word, filled entirely
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->size(), 1000u);
}

TEST(RandomTest, SeededSourceRepeatsItsSequence) {
    SeededRandom a(7), b(7), c(8);
    for (int i = 0; i < 50; ++i) {
        auto x = a.next_u64();
        EXPECT_EQ(*x, *b.next_u64());
        // A different seed is expected to differ on every one of the 50 draws, not merely
        // somewhere in the sequence.
        EXPECT_NE(*x, *c.next_u64());
    }
    SeededRandom d(7), e(7);
    EXPECT_EQ(*d.uuid_v4(), *e.uuid_v4());
    EXPECT_EQ(*d.bytes(13), *e.bytes(13)); // lengths that are not a multiple of 8
}

TEST(RandomTest, BelowStaysInRangeAndRefusesZero) {
    SeededRandom random(1);
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 300; ++i) {
        auto v = random.below(3);
        ASSERT_TRUE(v.ok());
        ASSERT_LT(*v, 3u);
        seen.insert(*v);
    }
    // With seed 1, 300 draws are expected to reach all three values 0, 1 and 2.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(*random.below(1), 0u);
    auto zero = random.below(0);
    ASSERT_FALSE(zero.ok());
    // A zero bound has no value below it, so the call reports an `internal` error instead of a
    // number.
    EXPECT_EQ(zero.error().code(), ErrorCode::internal);
}

} // namespace
} // namespace velor::runtime
