/*
 * Turns log data into compact JSON, checks a query's start and end times, and converts 128-bit
 * nanosecond counts into decimal or RFC 3339 text. StreamBuilder stores (time, text) pairs in an
 * ordered map under a five-part key. finish sorts each group by time and moves the lines into
 * LogStream records in key order. finish is callable only on an rvalue and moves the stored lines
 * out of the builder.
 */
#include "logstore/streams.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json_write.hpp"

namespace velor::logstore {

std::string write_log_lines(const LogLines& lines) {
    common::OrderedJson streams = common::OrderedJson::array();
    for (const auto& stream : lines.streams)
        streams.push_back(common::OrderedObject()
                              .add("namespace", stream.namespace_)
                              .add("pod", stream.pod)
                              .add("container", stream.container)
                              .add("node", stream.node)
                              .add("unit", stream.unit)
                              .add("lines", stream.lines)
                              .value());
    return common::write_compact(common::OrderedObject()
                                     .add("streams", std::move(streams))
                                     .add("truncated", lines.truncated)
                                     .value());
}

Result<common::UtcTime> parse_query_time(std::string_view text) {
    auto parsed = common::parse_rfc3339(text);
    if (!parsed.ok())
        return AppError::make(ErrorCode::invalid_input, "Not a valid time.")
            .with_detail(parsed.reason());
    return *parsed;
}

Result<TimeRange> check_time_range(std::string_view start, std::string_view end) {
    VELOR_TRY(auto from, parse_query_time(start));
    VELOR_TRY(auto to, parse_query_time(end));
    // Only whole seconds count; the nanosecond parts are ignored. For example, 10:00:00.9 to
    // 10:00:01.0 gives a span of 1 and is accepted. A span below 1 rejects an end equal to or
    // before the start.
    auto span = to.seconds - from.seconds;
    if (span < 1 || span > max_range_seconds)
        return AppError::make(ErrorCode::invalid_input, "Choose a time range of at most 31 days.");
    return TimeRange{from, to};
}

namespace {
std::string int128_text(Nanos value) {
    if (value == 0)
        return "0";
    bool negative = value < 0;
    // The negation is done on the unsigned type so that the most negative 128-bit value has a
    // representable magnitude.
    UnsignedNanos magnitude = negative ? -static_cast<UnsignedNanos>(value)
                                           : static_cast<UnsignedNanos>(value);
    std::string digits;
    while (magnitude > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    if (negative)
        digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}
} // namespace

std::string nanos_text(common::UtcTime time) {
    // Widening to 128 bits before multiplying keeps seconds × 10^9 from overflowing 64 bits for
    // far-off times.
    return int128_text(static_cast<Nanos>(time.seconds) * 1'000'000'000 + time.nanos);
}

std::string log_time_text(Nanos nanos) {
    Nanos seconds = nanos / 1'000'000'000;
    Nanos rest = nanos % 1'000'000'000;
    // Integer division truncates toward zero, so a negative count needs a borrow. For example, -1
    // ns gives seconds 0 and rest -1, which becomes seconds -1 and rest 999999999, that is
    // 1969-12-31T23:59:59.999999999Z.
    if (rest < 0) {
        rest += 1'000'000'000;
        seconds -= 1;
    }
    common::UtcTime time{static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(rest)};
    auto text = common::format_rfc3339(time, common::FractionDigits::nanos);
    // When the time cannot be formatted, for example because the seconds are out of range, the raw
    // nanosecond count is returned as decimal text.
    return text ? *text : int128_text(nanos);
}

std::size_t StreamBuilder::line_count() const {
    std::size_t count = 0;
    // Sums across every group, including groups opened without lines.
    for (const auto& [key, lines] : groups_)
        count += lines.size();
    return count;
}

std::vector<LogStream> StreamBuilder::finish() && {
    std::vector<LogStream> out;
    for (auto& [key, lines] : groups_) {
        // The sort is stable, so lines with equal timestamps keep the order in which add received
        // them. A group created only by open becomes a stream with no lines.
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // The tuple parts are namespace, pod, container, node and unit, in the order of
        // LogStream's fields.
        LogStream stream{std::get<0>(key), std::get<1>(key), std::get<2>(key),
                         std::get<3>(key), std::get<4>(key), {}};
        stream.lines.reserve(lines.size());
        for (auto& line : lines)
            stream.lines.push_back(std::move(line.second));
        out.push_back(std::move(stream));
    }
    return out;
}

} // namespace velor::logstore
