// HTTP/2 over nghttp2: nghttp2 does the framing, HPACK and flow control; this code pumps the
// bytes over a connector stream, multiplexes requests as streams, keeps the connection alive
// with PINGs and gives each response body as chunks that are acknowledged to the server's
// flow control only as the consumer takes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "net/http1.hpp"
#include "net/http_types.hpp"
#include "net/stream.hpp"

namespace velor::net {

struct Http2Settings {
    std::uint32_t connection_window = 16 * 1024 * 1024;
    std::uint32_t stream_window = 4 * 1024 * 1024;
    // A PING goes out this long after the previous one; none when unset.
    std::optional<std::chrono::milliseconds> ping_interval = std::chrono::seconds(30);
    // A connection that reads nothing for this long after a PING is dead.
    std::chrono::milliseconds ping_timeout = std::chrono::seconds(15);
    bool ping_while_idle = true; // PINGs also when no request is open
};

// The keep-alive interval for a read time-out: half of it, capped at 60 s first (so at most
// 30 s); 30 s when there is no read time-out.
std::chrono::milliseconds
keep_alive_interval(std::optional<std::chrono::milliseconds> read_timeout);

class H2Session : public std::enable_shared_from_this<H2Session> {
public:
    class Impl;
    // Starts the session on an open stream that agreed on "h2".
    static NetResult<std::shared_ptr<H2Session>> start(Stream stream,
                                                       const Http2Settings& settings);
    ~H2Session();

    // One request as one stream. `retryable` is set when the server refused the stream
    // without processing it (GOAWAY, REFUSED_STREAM), so it may be sent on a new connection.
    asio::awaitable<NetResult<Response>> send(const Request& request, const UrlParts& url,
                                              IoTimeouts timeouts,
                                              std::optional<TimePoint> deadline, bool& retryable);
    // False once the connection closed, failed or received GOAWAY.
    bool usable() const;
    void close();

private:
    explicit H2Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

} // namespace velor::net
