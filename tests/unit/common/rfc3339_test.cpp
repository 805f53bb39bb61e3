/*
 * Checks that UtcTime values, whole seconds since the Unix epoch plus a nanosecond part, format to
 * exact RFC 3339 text and that such text parses back. Each table pairs inputs with the one result
 * they must give. The tables cover fraction styles, the Z and +00:00 suffixes, the 0000 to 9999
 * year range, offsets and letter case on input, and the reason given for each refused text. The
 * last test converts system_clock readings and makes a round trip through text.
 */
#include "common/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velor::common {
namespace {

struct FormatCase {
    UtcTime time;
    FractionDigits digits;
    UtcSuffix suffix;
    std::string text;
};

TEST(Rfc3339, FormatsWithTheAskedFraction) {
    const UtcTime t{1741083330, 0};         // 2025-03-04T10:15:30Z
    const UtcTime f{1741083330, 123456700}; // .1234567
    // For the fraction 123456700 ns, the styles give these results. none drops the fraction, and
    // millis and micros keep 3 and 6 digits; micros gives 123456, so digits are cut, not rounded.
    // nanos keeps 9 digits, and trimmed strips trailing zeros to 1234567. grouped pads to the
    // shortest of 3, 6 or 9 digits that holds the value, so 250000000 gives .250 and 250000 gives
    // .000250. A zero fraction prints nothing under trimmed or grouped.
    const FormatCase cases[] = {
        {t, FractionDigits::none, UtcSuffix::z, "2025-03-04T10:15:30Z"},
        {t, FractionDigits::trimmed, UtcSuffix::z, "2025-03-04T10:15:30Z"},
        {f, FractionDigits::trimmed, UtcSuffix::z, "2025-03-04T10:15:30.1234567Z"},
        {f, FractionDigits::none, UtcSuffix::z, "2025-03-04T10:15:30Z"},
        {f, FractionDigits::millis, UtcSuffix::z, "2025-03-04T10:15:30.123Z"},
        {f, FractionDigits::micros, UtcSuffix::z, "2025-03-04T10:15:30.123456Z"},
        {f, FractionDigits::nanos, UtcSuffix::z, "2025-03-04T10:15:30.123456700Z"},
        {t, FractionDigits::micros, UtcSuffix::z, "2025-03-04T10:15:30.000000Z"},
        {t, FractionDigits::nanos, UtcSuffix::z, "2025-03-04T10:15:30.000000000Z"},
        {f, FractionDigits::grouped, UtcSuffix::offset, "2025-03-04T10:15:30.123456700+00:00"},
        {{1741083330, 250000000},
         FractionDigits::grouped,
         UtcSuffix::offset,
         "2025-03-04T10:15:30.250+00:00"},
        {{1741083330, 250000},
         FractionDigits::grouped,
         UtcSuffix::z,
         "2025-03-04T10:15:30.000250Z"},
        {{1741083330, 1}, FractionDigits::trimmed, UtcSuffix::z, "2025-03-04T10:15:30.000000001Z"},
        {t, FractionDigits::grouped, UtcSuffix::offset, "2025-03-04T10:15:30+00:00"},
        {{-1, 0}, FractionDigits::none, UtcSuffix::z, "1969-12-31T23:59:59Z"},
        {{1709208000, 0}, FractionDigits::none, UtcSuffix::z, "2024-02-29T12:00:00Z"},
        {{-62167219200, 0}, FractionDigits::none, UtcSuffix::z, "0000-01-01T00:00:00Z"},
        {{253402300799, 999999999},
         FractionDigits::nanos,
         UtcSuffix::z,
         "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        auto text = format_rfc3339(c.time, c.digits, c.suffix);
        ASSERT_TRUE(text.has_value()) << c.text;
        EXPECT_EQ(*text, c.text);
    }
    // One second past 9999-12-31T23:59:59 needs a five-digit year, so no text comes back.
    EXPECT_FALSE(format_rfc3339({253402300800, 0}, FractionDigits::none).has_value());
    // One second before 0000-01-01T00:00:00 is refused the same way.
    EXPECT_FALSE(format_rfc3339({-62167219201, 0}, FractionDigits::none).has_value());
}

struct ParseCase {
    std::string text;
    UtcTime time;
};

TEST(Rfc3339, ParsesOffsetsAndFractions) {
    // Offsets are taken off to reach UTC: 15:45:30+05:30 less 5 h 30 min and 02:15:30-08:00 plus 8
    // h both give 10:15:30Z. Digits past the ninth are cut, so .123456789999 keeps 123456789. A
    // time before the epoch keeps a positive nanosecond part: 23:59:59.25 on 1969-12-31 gives -1
    // and 250000000.
    const ParseCase cases[] = {
        {"2025-03-04T10:15:30Z", {1741083330, 0}},
        {"2025-03-04t10:15:30z", {1741083330, 0}},
        {"2025-03-04 10:15:30Z", {1741083330, 0}},
        {"2025-03-04T10:15:30.5Z", {1741083330, 500000000}},
        {"2025-03-04T10:15:30.123456789Z", {1741083330, 123456789}},
        {"2025-03-04T10:15:30.123456789999Z", {1741083330, 123456789}},
        {"2025-03-04T15:45:30+05:30", {1741083330, 0}},
        {"2025-03-04T02:15:30-08:00", {1741083330, 0}},
        {"2025-03-04T10:15:30+00:00", {1741083330, 0}},
        {"1969-12-31T23:59:59.25Z", {-1, 250000000}},
        {"2024-02-29T12:00:00Z", {1709208000, 0}},
        {"0000-01-01T00:00:00Z", {-62167219200, 0}},
    };
    for (const auto& c : cases) {
        auto time = parse_rfc3339(c.text);
        ASSERT_TRUE(time.ok()) << c.text << ": " << time.reason();
        EXPECT_EQ(*time, c.time) << c.text;
    }
}

TEST(Rfc3339, RefusesInvalidTexts) {
    // A text that stops before a needed part is a premature end. A dot with no digit is an invalid
    // character. February 29 of a non-leap year, second 60 and an offset of 24 h or 60 min are out
    // of range.
    const std::pair<std::string, std::string> cases[] = {
        {"", "premature end of input"},
        {"2024-01-01", "premature end of input"},
        {"2024-01-01T00:00:00", "premature end of input"},
        {"2024-01-01T00:00:00.", "premature end of input"},
        {"2024-01-01T00:00:00+05", "premature end of input"},
        {"2024-01-01T00:00:00Zx", "trailing input"},
        {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
        {"2024-1-01T00:00:00Z", "input contains invalid characters"},
        {"2024-01-01X00:00:00Z", "input contains invalid characters"},
        {"2024-01-01T00:00:00 UTC", "input contains invalid characters"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2024-01-00T00:00:00Z", "input is out of range"},
        {"2024-01-01T24:00:00Z", "input is out of range"},
        {"2024-01-01T00:60:00Z", "input is out of range"},
        {"2016-12-31T23:59:60Z", "input is out of range"},
        {"2024-01-01T00:00:00+24:00", "input is out of range"},
        {"2024-01-01T00:00:00+05:60", "input is out of range"},
    };
    for (const auto& [text, reason] : cases) {
        auto time = parse_rfc3339(text);
        ASSERT_FALSE(time.ok()) << text;
        EXPECT_EQ(time.reason(), reason) << text;
    }
}

TEST(Rfc3339, ClockReadingsRoundTrip) {
    using namespace std::chrono;
    auto point = system_clock::time_point(seconds(1741083330) + nanoseconds(42));
    UtcTime time = UtcTime::from(point);
    EXPECT_EQ(time, (UtcTime{1741083330, 42}));
    // One nanosecond before the epoch is floored to second -1 with 999999999 ns.
    EXPECT_EQ(UtcTime::from(system_clock::time_point(nanoseconds(-1))), (UtcTime{-1, 999999999}));
    auto text = format_rfc3339(time, FractionDigits::nanos);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*parse_rfc3339(*text), time);
    EXPECT_GT(UtcTime::now().seconds, 1'700'000'000);
}

} // namespace
} // namespace velor::common
