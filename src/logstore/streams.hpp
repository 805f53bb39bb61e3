// What every log reader shares: the time-range check of a query, the log time text, and the
// grouping of lines into streams (one per namespace, pod, container, node and unit) with their
// lines oldest first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/rfc3339.hpp"
#include "error.hpp"

namespace velor::logstore {

// Nanoseconds since 1970, wide enough for any timestamp a store sends.
__extension__ typedef __int128 Nanos;
__extension__ typedef unsigned __int128 UnsignedNanos;

inline constexpr std::int64_t max_range_seconds = 2'678'400; // 31 days
inline constexpr std::uint32_t max_lines = 5000;

struct LogStream {
    std::string namespace_, pod, container, node, unit;
    std::vector<std::string> lines;
    bool operator==(const LogStream&) const = default;
};

struct LogLines {
    std::vector<LogStream> streams;
    bool truncated = false;
};

// {"streams":[{"namespace",...,"lines"}],"truncated"} compact.
std::string write_log_lines(const LogLines& lines);

struct TimeRange {
    common::UtcTime start, end;
};

Result<common::UtcTime> parse_query_time(std::string_view text);
// Both times; the end 1 s to 31 days (whole seconds) after the start.
Result<TimeRange> check_time_range(std::string_view start, std::string_view end);

// Nanoseconds since 1970 as decimal text ("-" before 1970).
std::string nanos_text(common::UtcTime time);
// "2024-05-01T08:15:00.123000000Z" for a count of nanoseconds since 1970.
std::string log_time_text(Nanos nanos);

using GroupKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

class StreamBuilder {
public:
    void open(const GroupKey& key) { groups_.try_emplace(key); }
    void add(const GroupKey& key, Nanos nanos, std::string text) {
        groups_[key].emplace_back(nanos, std::move(text));
    }
    std::size_t line_count() const;
    std::vector<LogStream> finish() &&;

private:
    std::map<GroupKey, std::vector<std::pair<Nanos, std::string>>> groups_;
};

} // namespace velor::logstore
