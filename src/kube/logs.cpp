/*
 * Reads a pod log request, checks it, builds the path and query of the log endpoint, and runs the
 * task that forwards the log. A request arrives either as an object or as a nine-element array.
 * stream_pod_logs opens the body and spawns read_log_body, which cuts the body into lines with
 * LogLineSplitter and passes them through a bounded queue of four items. The stream task gathers
 * those lines into batches and flushes them on a 50 ms tick or at 1000 lines. It sends every event
 * to the sink as compact JSON and ends when the sink refuses one.
 */
#include "kube/logs.hpp"

#include <limits>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "clusters/fields.hpp"
#include "commands/args.hpp"
#include "common/json_write.hpp"
#include "common/unicode.hpp"
#include "kube/sanitize.hpp"
#include "kube/target.hpp"
#include "runtime/queue.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A pod name may be at most 253 bytes in total; a container name is a single label of at most 63
// bytes.
constexpr std::size_t max_pod_name_bytes = 253;
constexpr std::size_t max_container_name_bytes = 63;
constexpr std::int64_t max_start_time_lead_seconds = 300;
constexpr auto batch_interval = std::chrono::milliseconds(50);

// A value of a signed 64-bit member: an integer in range, or null when `optional`.
std::optional<std::string> read_s64(const json& value, std::optional<std::int64_t>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // Unsigned values are tested first because nlohmann also reports unsigned numbers as integers.
    // A value such as 9223372036854775808 fails with the message below; smaller values are
    // converted.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fmt::format("invalid value: integer `{}`, expected i64",
                               value.get<std::uint64_t>());
        out = static_cast<std::int64_t>(value.get<std::uint64_t>());
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return std::nullopt;
    }
    return commands::invalid_type(value, "i64");
}

std::optional<std::string> read_text(const json& value, std::optional<std::string>& out,
                                     bool optional) {
    // A required text treats null like any other non-string value and fails.
    if (optional && value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!value.is_string())
        return commands::invalid_type(value, "a string");
    out = value.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> read_flag(const json& value, bool& out) {
    if (!value.is_boolean())
        return commands::invalid_type(value, "a boolean");
    out = value.get<bool>();
    return std::nullopt;
}

common::Outcome<LogRequest> read_request_array(const json& value) {
    // The array form is positional; a wrong length fails before any element is read.
    if (value.size() != 9)
        return common::Failure{fmt::format(
            "invalid length {}, expected struct LogRequest with 9 elements", value.size())};
    LogRequest request;
    std::optional<std::string> namespace_;
    std::optional<std::string> pod;
    std::optional<std::string> failure;
    // Only the first failure is kept, but every element is still read: a bad pod together with a
    // bad follow reports the pod.
    auto check = [&](std::optional<std::string> result) {
        if (!failure && result)
            failure = std::move(result);
    };
    check(read_text(value[0], namespace_, false));
    check(read_text(value[1], pod, false));
    check(read_text(value[2], request.container, true));
    check(read_flag(value[3], request.previous));
    check(read_s64(value[4], request.since_seconds));
    check(read_text(value[5], request.since_time, true));
    check(read_s64(value[6], request.tail_lines));
    check(read_flag(value[7], request.follow));
    check(read_flag(value[8], request.timestamps));
    if (failure)
        return common::Failure{std::move(*failure)};
    // With no failure, both required reads have filled their optionals, so these dereferences have
    // values.
    request.namespace_ = std::move(*namespace_);
    request.pod = std::move(*pod);
    return request;
}

// A label holds lowercase letters, digits and hyphens, and starts and ends alphanumeric. "web-1"
// passes; "-web", "Web" and the empty string fail.
bool is_dns_label_part(std::string_view label) {
    if (label.empty())
        return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(label.front()) || !alnum(label.back()))
        return false;
    for (char c : label)
        if (!alnum(c) && c != '-')
            return false;
    return true;
}

bool is_pod_name(std::string_view name) {
    if (name.size() > max_pod_name_bytes)
        return false;
    // For "a.b", the first piece is "a"; the prefix is then removed, find returns npos, substr(0,
    // npos) yields "b", and the name passes. "a..b" and "a." fail on the empty piece.
    while (true) {
        auto dot = name.find('.');
        if (!is_dns_label_part(name.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        name.remove_prefix(dot + 1);
    }
}

bool is_container_name(std::string_view name) {
    return name.size() <= max_container_name_bytes && is_dns_label_part(name);
}

AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

std::string rfc3339_seconds(common::UtcTime time) {
    // A time that cannot be formatted yields an empty string.
    return common::format_rfc3339(time, common::FractionDigits::none).value_or(std::string());
}

} // namespace

common::Outcome<LogRequest> read_log_request(const json& value) {
    if (value.is_array())
        return read_request_array(value);
    LogRequest request;
    clusters::FieldReader in(value, "LogRequest");
    in.text("namespace", request.namespace_);
    in.text("pod", request.pod);
    in.optional_text("container", request.container);
    in.boolean("previous", request.previous);
    in.optional_text("sinceTime", request.since_time);
    in.boolean("follow", request.follow);
    in.boolean("timestamps", request.timestamps);
    if (!in.ok())
        return common::Failure{*in.failure()};
    // These two members are read with read_s64 so that an absent key leaves them unset and null
    // clears them. For example, {"tailLines": 1.5} fails as a non-integer.
    for (auto [key, out] : {std::pair{"sinceSeconds", &request.since_seconds},
                            std::pair{"tailLines", &request.tail_lines}}) {
        auto found = value.find(key);
        if (found == value.end())
            continue;
        if (auto failure = read_s64(*found, *out))
            return common::Failure{std::move(*failure)};
    }
    return request;
}

Status check_pod_and_container(std::string_view namespace_, std::string_view pod,
                               const std::optional<std::string>& container) {
    // validate_namespaces takes a list, so the namespace is passed as a one-element array.
    std::string names[] = {std::string(namespace_)};
    VELOR_CHECK(validate_namespaces(names));
    if (!is_pod_name(pod))
        return invalid("This is not a valid pod name.").with_detail(std::string(pod));
    if (container && !is_container_name(*container))
        return invalid("This is not a valid container name.").with_detail(*container);
    return ok_status();
}

Result<common::UtcTime> parse_log_start_time(std::string_view text, common::UtcTime now) {
    auto parsed = common::parse_rfc3339(text);
    if (!parsed.ok())
        return invalid("The start time is not a valid date and time.")
            .with_detail(std::string(text));
    // Seconds are compared first, then nanos. With now at 1000.5 s, a start at 1300.4 s passes and
    // one at 1300.6 s fails.
    if (parsed->seconds > now.seconds + max_start_time_lead_seconds ||
        (parsed->seconds == now.seconds + max_start_time_lead_seconds &&
         parsed->nanos > now.nanos))
        return invalid("The start time is in the future.").with_detail(std::string(text));
    return *parsed;
}

Status check_log_request(const LogRequest& request, common::UtcTime now) {
    VELOR_CHECK(check_pod_and_container(request.namespace_, request.pod, request.container));
    // sinceSeconds must be at least 1, while tailLines accepts 0.
    if ((request.since_seconds && *request.since_seconds < 1) ||
        (request.tail_lines && *request.tail_lines < 0))
        return invalid("Since and tail must be positive.");
    // The absolute and relative starts exclude each other; this is checked only when sinceTime is
    // given.
    if (request.since_time) {
        if (request.since_seconds)
            return invalid("Give either a relative or an absolute start, not both.")
                .with_detail(*request.since_time);
        VELOR_CHECK(parse_log_start_time(*request.since_time, now));
    }
    return ok_status();
}

// Parameters are appended in a fixed order, and the boolean ones are always present as "true" or
// "false".
QueryParams log_params_for(const LogRequest& request) {
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    QueryParams query;
    if (request.container)
        query.emplace_back("container", *request.container);
    query.emplace_back("follow", flag(request.follow));
    query.emplace_back("previous", flag(request.previous));
    if (request.since_seconds)
        query.emplace_back("sinceSeconds", std::to_string(*request.since_seconds));
    // The start time is parsed again against the current time and written with whole seconds. A
    // time that no longer parses, or that is now too far ahead, is left out of the query instead
    // of failing.
    if (request.since_time)
        if (auto start = parse_log_start_time(*request.since_time); start.ok())
            query.emplace_back("sinceTime", rfc3339_seconds(*start));
    // The tail is clamped: 250000 becomes 100000.
    if (request.tail_lines)
        query.emplace_back("tailLines",
                           std::to_string(std::min(*request.tail_lines, max_tail_lines)));
    query.emplace_back("timestamps", flag(request.timestamps));
    query.emplace_back("pretty", "false");
    return query;
}

std::string log_path_for(const LogRequest& request) {
    return resource_path("", "v1", "pods", request.namespace_, request.pod, "log");
}

AppError explain_log_error(const ClusterFailure& failure, bool previous) {
    // Only a 400 status whose message contains one of these phrases gets a specific explanation.
    // Matching runs on a lowercased copy, so case does not matter.
    if (failure.source == FailureSource::status && failure.status_code() == 400) {
        const auto& message = failure.status->message;
        auto lower = common::to_lower(message);
        auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
        if (has("previous terminated container"))
            return AppError::make(ErrorCode::not_found,
                                  "There is no previous run of this container.")
                .with_detail(message)
                .with_hint("It has not restarted since it was created, or the old run was "
                           "cleaned up.");
        if (has("waiting to start") || has("containercreating"))
            return AppError::make(ErrorCode::not_found, "The container has not started yet.")
                .with_detail(message)
                .with_hint(previous ? "Switch to the previous run to see why it failed."
                                    : "Its logs appear once it runs.");
        // Every other failure, including a 400 status without these phrases, goes to
        // classify_cluster_error.
        if (has("a container name must be specified"))
            return invalid("Choose a container.").with_detail(message);
    }
    return classify_cluster_error(failure);
}

// Each piece up to a newline is decoded and appended, and the newline closes the line; a tail with
// no newline stays pending. Feeding "a\nb" emits "a" and keeps "b", then feeding "c\n" emits "bc".
// started_ is set even for an empty piece, so a lone "\n" emits an empty line.
void LogLineSplitter::feed(std::string_view chunk, std::vector<std::string>& lines) {
    while (!chunk.empty()) {
        auto newline = chunk.find('\n');
        started_ = true;
        append_text(decoder_.decode(chunk.substr(0, newline)));
        if (newline == std::string_view::npos)
            return;
        end_line(lines);
        chunk.remove_prefix(newline + 1);
    }
}

void LogLineSplitter::finish(std::vector<std::string>& lines) {
    // Only bytes that arrived after the last line end make a final line, so a body ending in "\n"
    // adds no empty line.
    if (started_)
        end_line(lines);
}

void LogLineSplitter::append_text(std::string_view text) {
    if (text.empty())
        return;
    // length_ counts every decoded byte, even after storing stops, so the cut marker reports the
    // full length.
    length_ += text.size();
    ends_with_cr_ = text.back() == '\r';
    // Room for the limit and one more character, enough to tell a cut line from one that
    // only has a "\r" past the limit.
    constexpr std::size_t keep = max_log_line_bytes + 4;
    if (stored_.size() >= keep)
        return;
    stored_.append(text);
    // The overshoot is trimmed with truncate_utf8 rather than at a fixed byte count.
    if (stored_.size() > keep)
        stored_.resize(common::truncate_utf8(stored_, keep).size());
}

void LogLineSplitter::end_line(std::vector<std::string>& lines) {
    // The decoder's finish flushes a character still held incomplete before the line is closed.
    append_text(decoder_.finish());
    std::size_t length = length_;
    // A trailing "\r" is excluded from the length, and it is removed from stored_ only when the
    // whole line was stored. For example, a 16385-byte line ending in "\r" is stored whole, loses
    // the "\r", and is emitted uncut at 16384 bytes.
    if (ends_with_cr_) {
        --length;
        if (stored_.size() == length_)
            stored_.pop_back();
    }
    // A 20000-byte line becomes its first 16384 bytes (cut by truncate_utf8) followed by " … [line
    // cut, 20000 bytes]".
    if (length > max_log_line_bytes) {
        std::string line(common::truncate_utf8(stored_, max_log_line_bytes));
        line += " \u2026 [line cut, " + std::to_string(length) + " bytes]";
        lines.push_back(std::move(line));
    } else {
        lines.push_back(std::move(stored_));
    }
    // stored_ may have been moved out, so it is cleared to put the splitter back in a known empty
    // state.
    stored_.clear();
    length_ = 0;
    ends_with_cr_ = false;
    started_ = false;
}

std::string log_started_event() {
    return R"({"type":"started"})";
}

std::string log_lines_event(const std::vector<std::string>& lines) {
    // OrderedJson keeps "type" before "lines" in the written text.
    common::OrderedJson event = common::OrderedJson::object();
    event["type"] = "lines";
    event["lines"] = lines;
    return common::write_compact(event);
}

std::string log_end_event() {
    return R"({"type":"end"})";
}

std::string log_error_event(const AppError& error) {
    std::string event = R"({"type":"error")";
    // The event text is built by hand: serialize_error_field appends the error's members after the
    // type.
    serialize_error_field(event, error);
    event += '}';
    return event;
}

namespace {

// What the body reader hands the stream task.
struct LogLines {
    std::vector<std::string> lines;
};
struct LogEnd {};
struct LogBroke {
    std::string detail;
};
using LogItem = std::variant<LogLines, LogEnd, LogBroke>;

// Reads the body chunk by chunk and queues its lines; ends when the body ends or breaks, or
// when the stream task has gone.
asio::awaitable<void> read_log_body(KubeStream stream, runtime::QueueSender<LogItem> out) {
    LogLineSplitter splitter;
    while (true) {
        // A failed result means the body broke, an empty value means the body ended, and a value
        // holds the next bytes.
        auto chunk = co_await stream.next_chunk();
        if (!chunk.ok()) {
            // The bytes after the last line end are a line cut off, not a whole one: dropped.
            LogItem broke = LogBroke{chunk.error().text()};
            co_await out.send(std::move(broke));
            co_return;
        }
        LogLines batch;
        if (*chunk)
            splitter.feed(**chunk, batch.lines);
        else
            splitter.finish(batch.lines);
        if (!batch.lines.empty()) {
            LogItem lines = std::move(batch);
            // A refused send means the receiving side is gone, so the reader stops.
            if (!co_await out.send(std::move(lines)))
                co_return;
        }
        if (!*chunk) {
            LogItem end = LogEnd{};
            // The end item goes after the final lines, so the stream task receives every line
            // before LogEnd.
            co_await out.send(std::move(end));
            co_return;
        }
    }
}

AppError broke_off(std::string detail) {
    return AppError::make(ErrorCode::connection, "The log stream broke off.")
        .with_detail(std::move(detail))
        .with_hint("Start it again; Velor shows what arrived so far.");
}

// Aborts the body reader when the stream task ends, also when it is aborted itself.
struct ReaderGuard {
    runtime::Task task;
    ~ReaderGuard() { task.abort(); }
};

} // namespace

asio::awaitable<void> stream_pod_logs(KubeClient client, LogRequest request, LogEventSink sink,
                                      runtime::Clock& clock) {
    KubeRequest open;
    open.path = log_path_for(request);
    open.query = log_params_for(request);
    auto opened = co_await client.request_stream(std::move(open));
    // A failure to open becomes one error event, and no "started" event is sent.
    if (!opened.ok()) {
        sink(log_error_event(explain_log_error(opened.error(), request.previous)));
        co_return;
    }
    if (!sink(log_started_event()))
        co_return;
    // With a capacity of four, the reader waits whenever the stream task is four items behind.
    auto [sender, receiver] = runtime::bounded_queue<LogItem>(4);
    auto executor = co_await asio::this_coro::executor;
    // The guard is destroyed at every co_return and when this coroutine is destroyed, which aborts
    // the reader.
    ReaderGuard reader{runtime::Task::spawn(
        executor, [stream = std::move(opened).value(), out = std::move(sender)]() mutable {
            return read_log_body(std::move(stream), std::move(out));
        })};
    runtime::RandomSource& random = runtime::os_random();
    std::vector<std::string> buffer;
    // An empty buffer counts as sent. The buffer is cleared even when the sink refuses the event.
    auto flush = [&] {
        if (buffer.empty())
            return true;
        bool sent = sink(log_lines_event(buffer));
        buffer.clear();
        return sent;
    };
    auto next_tick = clock.now() + batch_interval;
    while (true) {
        auto tick = clock.sleep_until(next_tick);
        auto item = receiver.recv();
        auto outcome = co_await runtime::select_fair(random, std::move(tick), std::move(item));
        // Index 0 is the tick and index 1 the received item.
        if (outcome.index() == 0) {
            // The next tick advances by 50 ms but never lags behind now. For a tick due at 1000 ms
            // that wakes at 1200 ms, the next tick becomes 1200, firing once instead of catching
            // up several times.
            next_tick = std::max(next_tick + batch_interval, clock.now());
            if (!flush())
                co_return;
            continue;
        }
        auto received = std::get<1>(std::move(outcome));
        // An empty receive means the queue closed without an end item.
        if (!received) {
            co_return; // the reader is gone without an end: only after an abort
        }
        if (auto* lines = std::get_if<LogLines>(&*received)) {
            for (auto& line : lines->lines) {
                buffer.push_back(std::move(line));
                // Lines are moved one at a time, and the buffer is flushed at 1000 so that no
                // event carries more than 1000 lines.
                if (buffer.size() >= max_log_batch_lines && !flush())
                    co_return;
            }
            continue;
        }
        // Pending lines are flushed before the end or error event so that the events keep their
        // order.
        if (!flush())
            co_return;
        if (std::holds_alternative<LogEnd>(*received))
            sink(log_end_event());
        else
            sink(log_error_event(broke_off(std::get<LogBroke>(*received).detail)));
        co_return;
    }
}

} // namespace velor::kube
