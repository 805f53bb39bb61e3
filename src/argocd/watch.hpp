// The live application list of one instance: a snapshot of every application, then the
// changes of Argo CD's application event stream in batches every 400 ms; a fresh snapshot every
// 600 s and after any break, with a back-off from 2 s to 30 s between failed attempts. Events
// are unnumbered JSON texts handed to a sink; the list ends when the sink refuses one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "argocd/api.hpp"
#include "argocd/client.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"

namespace velor::argocd {

inline constexpr std::chrono::milliseconds flush_interval{400};
inline constexpr std::chrono::seconds renew_after{600};
inline constexpr std::chrono::seconds first_backoff{2};
inline constexpr std::chrono::seconds max_backoff{30};
inline constexpr std::chrono::seconds healthy_stream{30};
inline constexpr std::size_t stream_queue_capacity = 256;
inline constexpr std::size_t max_stream_buffer = 67'108'864;

// Hands one event's JSON text on; false when the page is gone.
using EventSink = std::function<bool(std::string json_text)>;

struct StreamUpsert {
    ArgoAppSummary app;
};
struct StreamDeleted {
    std::string key; // namespace "/" name
};
struct StreamLive {};
using ArgoStreamMessage = std::variant<StreamUpsert, StreamDeleted, StreamLive>;

// One line of the stream as a message, or nothing for lines that carry none.
std::optional<ArgoStreamMessage> parse_stream_line(std::string_view line);

// The stream reader of one connection.
boost::asio::awaitable<Status> read_app_stream(const ArgoClient& client,
                                               runtime::QueueSender<ArgoStreamMessage> queue);

// The list task; returns when the sink refuses an event.
boost::asio::awaitable<void> run_app_stream(ArgoClientPtr client, EventSink sink,
                                            runtime::Clock& clock);

} // namespace velor::argocd
