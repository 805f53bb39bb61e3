/*
 * Builds and runs the live application list of one Argo CD instance. parse_stream_line turns one
 * line of the event stream into an upsert, a delete or nothing. read_app_stream opens the stream,
 * queues a StreamLive marker and then the messages of each complete line. run_app_stream sends a
 * snapshot, spawns a reader task that feeds a bounded queue, and batches the queued changes into
 * sink events on a timer until renewal, the stream's end or a sink refusal. The reader leaves any
 * failure in a shared Connection, which the loop reads only after joining the reader, to choose
 * between an error event with back-off, a reset of the back-off, or a wait.
 */
#include "argocd/watch.hpp"

#include <memory>

#include <boost/asio/this_coro.hpp>

#include "common/json_read.hpp"
#include "common/utf8.hpp"
#include "logging.hpp"
#include "runtime/random.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace velor::argocd {

namespace {

using boost::asio::awaitable;

constexpr std::string_view log_target = "velor_lib::argocd::watch";

// Strips only the six ASCII whitespace characters from both ends, so the "\r" of a CRLF stream
// line is removed along with spaces around "data:".
std::string trim_ascii(std::string_view text) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// A null member gives an event with only its "type" key, as {"type":"x"}.
std::string event_text(std::string_view type, const char* member, OrderedJson value) {
    OrderedJson event = OrderedJson::object();
    event["type"] = type;
    if (member)
        event[member] = std::move(value);
    return common::write_compact(event);
}

// The error's own compact serialization is spliced between the fixed prefix and the closing brace,
// giving {"type":"error","error":...}.
std::string error_event(const AppError& error) {
    std::string text = R"({"type":"error","error":)";
    serialize_app_error_compact(error, text);
    text += '}';
    return text;
}

// The queue of one connection and what its reader leaves behind. The reader's task keeps it
// too, so that when the runtime goes away with both tasks still pending, the receiver is never
// destroyed inside the sender's own hand-over.
struct Connection {
    // The queue holds at most stream_queue_capacity messages; the reader task moves the sender
    // out, and the list loop reads through the receiver.
    Connection() {
        auto [s, r] = runtime::bounded_queue<ArgoStreamMessage>(stream_queue_capacity);
        sender = std::move(s);
        receiver.emplace(std::move(r));
    }
    std::optional<runtime::QueueSender<ArgoStreamMessage>> sender;
    std::optional<runtime::QueueReceiver<ArgoStreamMessage>> receiver;
    std::mutex mutex;
    // Written by the reader under mutex when read_app_stream fails; read by the loop only after
    // the reader is joined.
    std::optional<AppError> error;
};

// Stops the reader of a connection on every way out of it.
struct ReaderGuard {
    runtime::Task task;
    // Covers every co_return inside the list loop, such as a sink refusal in the middle of a
    // batch, so no reader outlives its connection's pass.
    ~ReaderGuard() { task.abort(); }
};

} // namespace

std::optional<ArgoStreamMessage> parse_stream_line(std::string_view raw) {
    auto line = trim_ascii(common::decode_utf8_lossy(raw));
    if (line.starts_with("data:"))
        line = trim_ascii(std::string_view(line).substr(5));
    if (line.empty() || line.front() != '{')
        return std::nullopt;
    auto read = common::read_json(line);
    if (!read.ok())
        return std::nullopt;
    const json parsed = std::move(read).value();
    const auto& result = json_at(parsed, {"result"});
    const auto& type = json_at(result, {"type"});
    if (!type.is_string())
        return std::nullopt;
    const auto& app = json_at(result, {"application"});
    if (type == json("DELETED")) {
        const auto& name = json_at(app, {"metadata", "name"});
        if (!name.is_string())
            return std::nullopt;
        return ArgoStreamMessage(StreamDeleted{read_text(json_at(app, {"metadata", "namespace"})) +
                                               "/" + name.get<std::string>()});
    }
    return ArgoStreamMessage(StreamUpsert{parse_argo_app(app)});
}

awaitable<Status> read_app_stream(const ArgoClient& client,
                                  runtime::QueueSender<ArgoStreamMessage> queue) {
    // A failure to connect returns before StreamLive is queued, so the list never reports "live"
    // for a connection that never opened.
    auto sent = co_await send_argo_request(
        client, "GET", argo_url(client.base, segments("api", "v1", "stream", "applications")),
        std::nullopt);
    if (!sent.ok())
        co_return std::move(sent).error();
    // A refused send means the receiving side is gone, which ends the reader without an error.
    if (!co_await queue.send(StreamLive{}))
        co_return ok_status();
    std::string buffer;
    for (;;) {
        auto chunk = co_await sent->next_chunk();
        if (!chunk.ok())
            co_return map_argo_transport_error(chunk.error());
        if (!chunk.value())
            co_return ok_status(); // an unfinished last line is dropped
        buffer += *chunk.value();
        // Checked before the split, so one chunk that pushes the held text past max_stream_buffer
        // ends the reader even if it contains complete lines.
        if (buffer.size() > max_stream_buffer)
            co_return internal_error("Argo CD stream line too long");
        // start moves past each newline; the erase below keeps only the text after the last one
        // for the next chunk.
        std::size_t start = 0;
        for (auto end = buffer.find('\n'); end != std::string::npos;
             end = buffer.find('\n', start)) {
            auto message = parse_stream_line(std::string_view(buffer).substr(start, end - start));
            start = end + 1;
            if (message && !co_await queue.send(std::move(*message)))
                co_return ok_status();
        }
        buffer.erase(0, start);
    }
}

// Each pass of the outer loop is one snapshot and one connection; each wait doubles the back-off
// up to max_backoff: 2, 4, 8, 16, 30, 30 s.
awaitable<void> run_app_stream(ArgoClientPtr client, EventSink sink, runtime::Clock& clock) {
    auto executor = co_await boost::asio::this_coro::executor;
    runtime::Duration backoff = first_backoff;
    auto wait_backoff = [&]() -> awaitable<void> {
        co_await clock.sleep_for(backoff);
        backoff = std::min<runtime::Duration>(backoff * 2, max_backoff);
    };
    for (;;) {
        // A failed snapshot is sent as an error event, then the loop waits and starts again from a
        // new snapshot.
        auto apps = co_await list_argo_apps(*client);
        if (!apps.ok()) {
            if (!sink(error_event(apps.error())))
                co_return;
            co_await wait_backoff();
            continue;
        }
        if (!sink(event_text("snapshot", "apps", app_summaries_json(*apps))))
            co_return;
        // Taken after the snapshot is sent; both the renewal time and the healthy-stream check
        // count from here.
        const auto started = clock.now();
        auto outcome = std::make_shared<Connection>();
        auto& receiver = *outcome->receiver;
        ReaderGuard reader{
            runtime::Task::spawn(executor, [client, outcome]() mutable -> awaitable<void> {
                // The optional is emptied so the only sender lives in read_app_stream's frame.
                auto sender = std::move(*outcome->sender);
                outcome->sender.reset();
                auto status = co_await read_app_stream(*client, std::move(sender));
                if (!status.ok()) {
                    std::lock_guard lock(outcome->mutex);
                    outcome->error = std::move(status).error();
                }
            })};
        // upserts keeps only the newest summary per namespace and name; deleted keeps every key in
        // arrival order. flush sends upserts before deletes and clears each list only after the
        // sink took it.
        std::vector<ArgoAppSummary> upserts;
        std::vector<std::string> deleted;
        auto flush = [&]() -> bool {
            if (!upserts.empty()) {
                if (!sink(event_text("upsert", "apps", app_summaries_json(upserts))))
                    return false;
                upserts.clear();
            }
            if (!deleted.empty()) {
                if (!sink(event_text("deleted", "keys", OrderedJson(deleted))))
                    return false;
                deleted.clear();
            }
            return true;
        };
        const auto renew_at = started + renew_after;
        auto next_tick = clock.now() + flush_interval;
        bool renew = false;
        for (bool open = true; open;) {
            // Fair on a tie: a stream that always has a message ready must not starve the
            // batch tick or the renewal.
            auto woke = co_await runtime::select_fair(runtime::os_random(), receiver.recv(),
                                                      clock.sleep_until(next_tick),
                                                      clock.sleep_until(renew_at));
            // The tick is re-armed from now, not from the previous tick, so a late wake-up causes
            // no burst of catch-up ticks.
            if (woke.index() == 1) {
                next_tick = clock.now() + flush_interval;
                if (!flush())
                    co_return;
                continue;
            }
            // Renewal: leaves with renew set so the next pass takes a fresh snapshot.
            if (woke.index() == 2) {
                renew = true;
                break;
            }
            auto& message = std::get<0>(woke);
            // An empty receive ends the connection, after which the reader's outcome decides the
            // next step.
            if (!message) {
                open = false;
                break;
            }
            if (auto* up = std::get_if<StreamUpsert>(&*message)) {
                std::erase_if(upserts, [&](const ArgoAppSummary& held) {
                    return held.name == up->app.name && held.namespace_ == up->app.namespace_;
                });
                upserts.push_back(std::move(up->app));
            } else if (auto* gone = std::get_if<StreamDeleted>(&*message)) {
                deleted.push_back(std::move(gone->key));
            } else if (!sink(R"({"type":"live"})")) {
                co_return;
            }
        }
        // Changes received so far are sent before the next snapshot replaces them.
        if (!flush())
            co_return;
        // Aborted and joined before outcome->error is read, so the reader can no longer write it;
        // on renewal this is what cuts the still-open connection.
        reader.task.abort();
        (void)co_await reader.task.join();
        if (renew) {
            backoff = first_backoff;
            continue;
        }
        std::optional<AppError> failure;
        {
            std::lock_guard lock(outcome->mutex);
            failure = outcome->error;
        }
        if (failure) {
            log::warn(log_target, "argo cd stream ended", {{"error", failure->message()}});
            if (!sink(error_event(*failure)))
                co_return;
            co_await wait_backoff();
        } else if (clock.now() - started >= healthy_stream) {
            backoff = first_backoff;
        } else {
            log::warn(log_target, "argo cd stream closed early; backing off");
            co_await wait_backoff();
        }
    }
}

} // namespace velor::argocd
