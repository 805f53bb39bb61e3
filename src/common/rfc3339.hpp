// RFC 3339 timestamps in UTC: writing with the number of fraction digits each use asks for, and
// reading with any offset.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcome.hpp"

namespace velor::common {

// An instant as seconds since 1970-01-01T00:00:00Z and nanoseconds within that second; covers
// every year an RFC 3339 text can carry, and more.
struct UtcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0; // 0 to 999,999,999

    static UtcTime from(std::chrono::system_clock::time_point time);
    static UtcTime now();
    auto operator<=>(const UtcTime&) const = default;
};

enum class FractionDigits {
    none,    // whole seconds
    millis,  // always 3 digits
    micros,  // always 6 digits
    nanos,   // always 9 digits
    trimmed, // only when not zero: 1 to 9 digits, trailing zeros dropped
    grouped, // only when not zero: 3, 6 or 9 digits, the fewest that are exact
};

enum class UtcSuffix {
    z,      // "Z"
    offset, // "+00:00"
};

// "2025-03-04T10:15:30.123456Z" and the like; nullopt when the year lies outside 0000-9999.
std::optional<std::string> format_rfc3339(UtcTime time, FractionDigits digits,
                                          UtcSuffix suffix = UtcSuffix::z);

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)"; "t" or a space may stand for "T" and
// "z" for "Z"; fraction digits beyond nanoseconds are dropped. A leap second (":60") is refused,
// as Kubernetes refuses it. Failures read "premature end of input", "input contains invalid
// characters", "input is out of range" or "trailing input".
Outcome<UtcTime> parse_rfc3339(std::string_view text);

} // namespace velor::common
