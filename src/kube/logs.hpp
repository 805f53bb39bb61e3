// Pod log streams: the checks of a log request, its query, the explanation of a log that cannot
// be opened, the splitting of the body into lines, and the task that forwards the lines of one
// container's log in batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "common/rfc3339.hpp"
#include "common/utf8.hpp"
#include "error.hpp"
#include "kube/client.hpp"
#include "runtime/clock.hpp"

namespace velor::kube {

struct LogRequest {
    std::string namespace_;
    std::string pod;
    std::optional<std::string> container; // none: the server chooses
    bool previous = false;
    std::optional<std::int64_t> since_seconds;
    std::optional<std::string> since_time;
    std::optional<std::int64_t> tail_lines;
    bool follow = false;
    bool timestamps = false;

    bool operator==(const LogRequest&) const = default;
};

inline constexpr std::int64_t max_tail_lines = 100000;
inline constexpr std::size_t max_log_line_bytes = 16384;
inline constexpr std::size_t max_log_batch_lines = 1000;

// An object with the keys namespace, pod, container, previous, sinceSeconds, sinceTime,
// tailLines, follow, timestamps (others ignored), or an array of those nine values in order.
common::Outcome<LogRequest> read_log_request(const nlohmann::json& value);

// The names, then positive since and tail, then the start time.
Status check_log_request(const LogRequest& request,
                         common::UtcTime now = common::UtcTime::now());
Status check_pod_and_container(std::string_view namespace_, std::string_view pod,
                               const std::optional<std::string>& container);
// An RFC 3339 time no more than five minutes ahead of `now`.
Result<common::UtcTime> parse_log_start_time(std::string_view text,
                                             common::UtcTime now = common::UtcTime::now());

// The query of the pod's log endpoint.
QueryParams log_params_for(const LogRequest& request);
// The endpoint of the pod's log.
std::string log_path_for(const LogRequest& request);

// Plain words for the usual refusals (no previous run, not started, no container chosen);
// every other failure classified.
AppError explain_log_error(const ClusterFailure& failure, bool previous);

// Cuts a log body into lines as it arrives: a line ends at "\n" (and loses one "\r" before
// it), bytes are decoded as UTF-8 with a character split between reads carried over, and a
// line stops being stored at 16,384 bytes; it then ends with a marker naming its length.
class LogLineSplitter {
public:
    // Appends the lines completed by the chunk.
    void feed(std::string_view chunk, std::vector<std::string>& lines);
    // The end of the body: the bytes after the last line end form a last line.
    void finish(std::vector<std::string>& lines);

private:
    void append_text(std::string_view text);
    void end_line(std::vector<std::string>& lines);

    common::Utf8Decoder decoder_;
    std::string stored_;       // the start of the line (at most the limit plus one character)
    std::size_t length_ = 0;   // the decoded length of the whole line so far
    bool ends_with_cr_ = false;
    bool started_ = false;     // bytes of an unfinished line have arrived
};

// The events of a log stream as compact JSON texts.
std::string log_started_event();
std::string log_lines_event(const std::vector<std::string>& lines);
std::string log_end_event();
std::string log_error_event(const AppError& error);

// Hands one event text to the page; false when it no longer arrives (the stream then ends).
using LogEventSink = std::function<bool(std::string json_text)>;

// The task of one log stream: opens the log with `client`, sends "started", then the lines
// in batches on every tick of `clock` (50 ms) or whenever 1000 have gathered, then "end" or
// "error". Ends quietly when the sink refuses an event.
boost::asio::awaitable<void> stream_pod_logs(KubeClient client, LogRequest request,
                                             LogEventSink sink,
                                             runtime::Clock& clock = runtime::system_clock());

} // namespace velor::kube
