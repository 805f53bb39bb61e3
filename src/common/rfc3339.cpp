/*
 * Converts between UtcTime (seconds and nanoseconds since the Unix epoch) and RFC 3339 text.
 * Writing splits the seconds with a flooring division into days and time of day, turns the days
 * into a civil date through the date library and appends the fraction chosen by FractionDigits.
 * Reading drives a Reader cursor through read_fields. The cursor records the first failure and
 * turns every later step into a no-op, so failure is checked once after the whole text is read.
 * Calendar and clock ranges are then checked, and the offset is subtracted to reach UTC.
 */
#include "common/rfc3339.hpp"

#include <date/date.h>

#include <fmt/format.h>

namespace velor::common {

namespace {

constexpr std::int64_t seconds_per_day = 86'400;

// Rounds toward negative infinity instead of toward zero, so instants before 1970 land on the
// earlier day: floor_div(-1, 86400) gets q = 0 with a remainder of -1 and mixed signs, so it
// returns -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The fraction is padded to nine digits and then cut, never rounded: 123456789 as millis gives
// ".123". For 120000000, trimmed gives ".12" and grouped gives ".120", since it divides by
// 1,000,000.
std::string fraction_text(std::uint32_t nanos, FractionDigits digits) {
    std::string nine = fmt::format("{:09}", nanos);
    switch (digits) {
    case FractionDigits::none:
        return "";
    case FractionDigits::millis:
        return "." + nine.substr(0, 3);
    case FractionDigits::micros:
        return "." + nine.substr(0, 6);
    case FractionDigits::nanos:
        return "." + nine;
    case FractionDigits::trimmed:
        if (nanos == 0)
            return "";
        return "." + nine.substr(0, nine.find_last_not_of('0') + 1);
    case FractionDigits::grouped:
        if (nanos == 0)
            return "";
        if (nanos % 1'000'000 == 0)
            return "." + nine.substr(0, 3);
        if (nanos % 1'000 == 0)
            return "." + nine.substr(0, 6);
        return "." + nine;
    }
    return "";
}

// A cursor over the text that keeps the first failure; later steps do nothing after one.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Exactly `count` digits.
    int digits(std::size_t count) {
        // Each step checks failure_, so after a failure the remaining digits are skipped and the
        // partial number is discarded by parse_rfc3339, which returns the failure first.
        int out = 0;
        for (std::size_t i = 0; i < count && !failure_; ++i) {
            if (pos_ >= text_.size())
                failure_ = Failure{"premature end of input"};
            else if (!at_digit())
                failure_ = Failure{"input contains invalid characters"};
            else
                out = out * 10 + (text_[pos_++] - '0');
        }
        return out;
    }

    // Returns the character it consumed, or 0 on failure; 0 matches no zone sign that read_fields
    // tests for.
    char one_of(std::string_view allowed) {
        if (failure_)
            return 0;
        if (pos_ >= text_.size()) {
            failure_ = Failure{"premature end of input"};
            return 0;
        }
        char c = text_[pos_];
        if (allowed.find(c) == std::string_view::npos) {
            failure_ = Failure{"input contains invalid characters"};
            return 0;
        }
        ++pos_;
        return c;
    }

    // Optional fraction digits after a point (at least one when the point is there), as
    // nanoseconds; digits past the ninth are read and dropped.
    std::uint32_t fraction() {
        if (failure_ || !next_is('.'))
            return 0;
        ++pos_;
        if (!at_digit()) {
            fail(pos_ >= text_.size() ? "premature end of input"
                                      : "input contains invalid characters");
            return 0;
        }
        std::uint32_t nanos = 0;
        // The first digit is worth 100,000,000 ns. After the ninth digit scale reaches 0, so later
        // digits are consumed but add nothing: ".5" gives 500,000,000.
        std::uint32_t scale = 100'000'000;
        for (; at_digit(); ++pos_) {
            nanos += static_cast<std::uint32_t>(text_[pos_] - '0') * scale;
            scale /= 10;
        }
        return nanos;
    }

    void fail(std::string_view reason) {
        if (!failure_)
            failure_ = Failure{std::string(reason)};
    }
    void expect_end() {
        if (pos_ != text_.size())
            fail("trailing input");
    }
    const std::optional<Failure>& failure() const { return failure_; }

private:
    bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool at_digit() const {
        return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::optional<Failure> failure_;
};

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    int offset_seconds = 0;
};

// Reads the fixed layout only; date and clock ranges are checked by parse_rfc3339, while the
// offset range is checked here because the offset is folded into seconds at once.
Fields read_fields(Reader& r) {
    Fields f;
    f.year = r.digits(4);
    r.one_of("-");
    f.month = r.digits(2);
    r.one_of("-");
    f.day = r.digits(2);
    r.one_of("Tt ");
    f.hour = r.digits(2);
    r.one_of(":");
    f.minute = r.digits(2);
    r.one_of(":");
    f.second = r.digits(2);
    f.nanos = r.fraction();
    char zone = r.one_of("Zz+-");
    if (zone == '+' || zone == '-') {
        int hours = r.digits(2);
        r.one_of(":");
        int minutes = r.digits(2);
        if (hours > 23 || minutes > 59)
            r.fail("input is out of range");
        // East of UTC is positive: "+05:30" gives 19,800 and "-05:30" gives -19,800.
        f.offset_seconds = (hours * 3600 + minutes * 60) * (zone == '-' ? -1 : 1);
    }
    r.expect_end();
    return f;
}

} // namespace

// nanos is taken from the floored seconds, so it stays within 0 to 999,999,999 even before 1970:
// -1 ns gives seconds -1 and nanos 999,999,999.
UtcTime UtcTime::from(std::chrono::system_clock::time_point time) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = floor_div(ns, 1'000'000'000);
    return UtcTime{seconds, static_cast<std::uint32_t>(ns - seconds * 1'000'000'000)};
}

UtcTime UtcTime::now() {
    return from(std::chrono::system_clock::now());
}

std::optional<std::string> format_rfc3339(UtcTime time, FractionDigits digits, UtcSuffix suffix) {
    // in_day is always 0 to 86,399 because of the flooring division; 3,725 prints as 01:02:05.
    std::int64_t days = floor_div(time.seconds, seconds_per_day);
    std::int64_t in_day = time.seconds - days * seconds_per_day;
    // Years 0000 to 9999 lie within ±3.7 million days, far inside date's range.
    if (days < -719'528 || days > 2'932'896)
        return std::nullopt;
    // The bounds are 0000-01-01 and 9999-12-31 counted in days from 1970, so the year always fills
    // exactly the four digits of {:04}.
    date::year_month_day ymd{date::sys_days{date::days{days}}};
    int year = static_cast<int>(ymd.year());
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", year,
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       in_day / 3600, in_day / 60 % 60, in_day % 60,
                       fraction_text(time.nanos, digits), suffix == UtcSuffix::z ? "Z" : "+00:00");
}

Outcome<UtcTime> parse_rfc3339(std::string_view text) {
    Reader reader(text);
    Fields f = read_fields(reader);
    if (reader.failure())
        return *reader.failure();
    date::year_month_day ymd{date::year{f.year}, date::month{static_cast<unsigned>(f.month)},
                             date::day{static_cast<unsigned>(f.day)}};
    // ymd.ok() refuses dates such as 2023-02-29 or month 13, and second > 59 refuses the leap
    // second ":60".
    if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59)
        return Failure{"input is out of range"};
    std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
    // Subtracting the offset gives UTC: 10:00:00+02:00 becomes 08:00:00Z.
    std::int64_t seconds =
        days * seconds_per_day + f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
    return UtcTime{seconds, f.nanos};
}

} // namespace velor::common
