/*
 * Runs one HTTP/1.1 request and response per H1Connection with Beast, and keeps idle kept-alive
 * connections in an H1Pool. h1_exchange hops onto the connection's strand, writes the request and
 * reads only the response head. It then hands the connection and its parser to an H1Body, which
 * reads the body in chunks on later next() calls. When the body reaches its end, the connection
 * goes to the release callback if it can be kept alive; otherwise it goes to discard_connection.
 * Two Deadline timers close the socket when they fire: one for each read or write and one for the
 * whole request.
 */
#include "net/http1.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include "runtime/run_on.hpp"

namespace velor::net {

namespace http = boost::beast::http;
using Parser = http::response_parser<http::buffer_body>;

namespace {

// Size of each body chunk handed out, and also the buffer space reserved for every connection.
constexpr std::size_t chunk_size = 64 * 1024;

// The total deadline is checked before the per-operation one, so a socket closed by the
// whole-request timer is reported with the request-level message rather than as a plain I/O error.
NetError io_failure(H1Connection& c, const IoErrorCode& ec, std::string_view phase) {
    if (c.total_deadline.expired())
        return NetError(FailureKind::timeout, fmt::format("request timed out while {}", phase));
    if (c.io_deadline.expired())
        return NetError(FailureKind::timeout, fmt::format("{} timed out", phase));
    return from_error_code(ec, phase);
}

// With no limit configured, the timer is disarmed, so the operation may wait for ever. The handler
// captures the socket's weak handle, so a timer that fires after the connection is gone does
// nothing. A live socket is closed, which makes the pending read or write fail with an error.
void arm(Deadline& deadline, std::optional<std::chrono::milliseconds> after, H1Connection& c) {
    if (!after) {
        deadline.disarm();
        return;
    }
    deadline.arm(*after, [socket = c.stream.socket()] { close_weak(socket); });
}

// Streams the body straight from the socket into fresh strings and owns the connection until the
// body is fully read, fails, or is dropped.
class H1Body final : public BodySource {
public:
    H1Body(std::unique_ptr<H1Connection> connection, std::unique_ptr<Parser> parser,
           IoTimeouts timeouts, H1Release release)
        : connection_(std::move(connection)), parser_(std::move(parser)), timeouts_(timeouts),
          release_(std::move(release)) {}
    ~H1Body() override {
        // An unread body leaves the connection in the middle of a message: it cannot be reused.
        if (connection_)
            discard_connection(std::move(connection_));
    }

    // connection_ becomes null after the end is reached or after a read failure, so any later call
    // returns an empty optional, which means end of body.
    asio::awaitable<NetResult<std::optional<std::string>>> next() override {
        if (!connection_)
            co_return std::optional<std::string>();
        auto strand = connection_->strand;
        co_return co_await runtime::run_on(strand, read_chunk());
    }

private:
    // Points the parser's buffer_body at a new 64 KiB string before each read, so Beast writes
    // body bytes straight into the chunk. It loops when a read produced only framing, such as a
    // chunk-size line, and no body bytes.
    asio::awaitable<NetResult<std::optional<std::string>>> read_chunk() {
        auto& c = *connection_;
        while (!parser_->is_done()) {
            std::string chunk(chunk_size, '\0');
            auto& body = parser_->get().body();
            body.data = chunk.data();
            body.size = chunk.size();
            IoErrorCode ec;
            arm(c.io_deadline, timeouts_.read, c);
            co_await http::async_read_some(c.stream, c.buffer, *parser_,
                                           asio::redirect_error(asio::use_awaitable, ec));
            c.io_deadline.disarm();
            // need_buffer only means the chunk string filled up before the message ended, so it
            // counts as success.
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec) {
                auto failure = io_failure(c, ec, "reading the response body");
                discard_connection(std::move(connection_));
                co_return failure;
            }
            // The parser shrinks body.size by the bytes it wrote. Example: 65536 bytes offered
            // with 61000 left afterwards gives used = 4536, and the string is cut to 4536 bytes.
            std::size_t used = chunk.size() - parser_->get().body().size;
            if (used > 0) {
                chunk.resize(used);
                co_return std::optional<std::string>(std::move(chunk));
            }
        }
        finish();
        co_return std::optional<std::string>();
    }

    // Only a keep-alive response, fully read, on a socket still open, and with a release callback
    // present is handed back for reuse. Every other case closes the connection.
    void finish() {
        connection_->total_deadline.disarm();
        connection_->io_deadline.disarm();
        if (parser_->get().keep_alive() && release_ && connection_->stream.is_open())
            release_(std::move(connection_));
        else
            discard_connection(std::move(connection_));
    }

    std::unique_ptr<H1Connection> connection_;
    std::unique_ptr<Parser> parser_;
    IoTimeouts timeouts_;
    H1Release release_;
};

http::request<http::string_body> build_request(const Request& request, const UrlParts& url) {
    http::request<http::string_body> req;
    req.version(11);
    req.method_string(request.method);
    req.target(url.target);
    req.set(http::field::host, url.host_header());
    bool has_accept = false;
    for (auto& [name, value] : request.headers) {
        has_accept = has_accept || iequals(name, "accept");
        req.insert(name, value);
    }
    if (!has_accept)
        req.set(http::field::accept, "*/*");
    req.body() = request.body;
    // prepare_payload sets Content-Length from the body, so POST, PUT and PATCH send a length even
    // when their body is empty. A GET without a body gets no length header.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH")
        req.prepare_payload();
    return req;
}

// Keeps the field order and any repeated fields of the response head.
Headers headers_of(const http::response_header<>& head) {
    Headers headers;
    for (auto& field : head)
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return headers;
}

// The error codes that mean the peer closed or cut the connection.
bool closed_by_peer(const IoErrorCode& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::ssl::error::stream_truncated;
}

// Runs on the connection's strand. On failure it closes the connection and may set retryable. On
// success, the connection moves into the response body.
asio::awaitable<NetResult<Response>> exchange_on_strand(std::unique_ptr<H1Connection> connection,
                                                        const Request& request, const UrlParts& url,
                                                        IoTimeouts timeouts,
                                                        std::optional<TimePoint> deadline,
                                                        H1Release release, bool& retryable) {
    auto& c = *connection;
    // The remaining time is clamped at zero, so a deadline already past fires at once and closes
    // the socket before the write gets far.
    if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        c.total_deadline.arm(std::max(left, std::chrono::steady_clock::duration::zero()),
                             [socket = c.stream.socket()] { close_weak(socket); });
    }
    auto req = build_request(request, url);
    IoErrorCode ec;
    arm(c.io_deadline, timeouts.write, c);
    co_await http::async_write(c.stream, req, asio::redirect_error(asio::use_awaitable, ec));
    c.io_deadline.disarm();
    if (ec) {
        // Retrying is allowed only for a pooled connection that the peer closed, and only while
        // the whole-request deadline still has time left.
        retryable = c.reused && closed_by_peer(ec) && !c.total_deadline.expired();
        auto failure = io_failure(c, ec, "sending the request");
        discard_connection(std::move(connection));
        co_return failure;
    }
    auto parser = std::make_unique<Parser>();
    // No body size limit, since the body is streamed in chunks. The head is capped at 256 KiB.
    parser->body_limit(boost::none);
    parser->header_limit(256 * 1024);
    // A HEAD response carries Content-Length but no body, so the parser is told not to wait for
    // one.
    if (request.method == "HEAD")
        parser->skip(true);
    arm(c.io_deadline, timeouts.read, c);
    co_await http::async_read_header(c.stream, c.buffer, *parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    c.io_deadline.disarm();
    if (ec) {
        // Here a per-read timeout also blocks a retry, on top of the conditions used after a
        // failed write.
        retryable = c.reused && closed_by_peer(ec) && !c.total_deadline.expired() &&
                    !c.io_deadline.expired();
        auto failure = io_failure(c, ec, "reading the response");
        discard_connection(std::move(connection));
        co_return failure;
    }
    Response response;
    response.status = static_cast<int>(parser->get().result_int());
    response.headers = headers_of(parser->get().base());
    response.protocol = "http/1.1";
    response.body = std::make_unique<H1Body>(std::move(connection), std::move(parser), timeouts,
                                             std::move(release));
    co_return std::move(response);
}

} // namespace

// The strand is taken from the stream's executor, and both timers run on it, so their handlers
// never race with the connection's own I/O.
H1Connection::H1Connection(Stream s)
    : stream(std::move(s)), strand(stream.get_executor()), io_deadline(strand),
      total_deadline(strand) {
    // Beast reads at most the buffer's free capacity: without room it reads 512 bytes at a time.
    buffer.reserve(chunk_size);
}

// Probes the idle socket without blocking and without consuming data. Only EAGAIN or EWOULDBLOCK,
// meaning nothing is waiting to be read, counts as alive.
bool H1Connection::alive_while_idle() const {
    auto socket = stream.socket().lock();
    if (!socket || !socket->is_open())
        return false;
    char byte;
    // The peer closed (0) or sent something unasked (>0): either way it is not reusable.
    auto n = ::recv(socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Closing is posted to the strand, so callers on any thread may drop a connection. The timers are
// disarmed before the stream is closed.
void discard_connection(std::unique_ptr<H1Connection> connection) {
    if (!connection)
        return;
    auto strand = connection->strand;
    asio::post(strand, [c = std::shared_ptr<H1Connection>(std::move(connection))] {
        c->io_deadline.disarm();
        c->total_deadline.disarm();
        c->stream.close();
    });
}

H1Pool::~H1Pool() {
    for (auto& [key, list] : idle_)
        for (auto& c : list)
            discard_connection(std::move(c));
}

// Pops connections from the back, most recently idled first, until one is both younger than
// max_idle_ and still alive. Rejected connections are closed after the mutex is released. Older
// entries behind the one found stay in the list.
std::unique_ptr<H1Connection> H1Pool::take(const std::string& key) {
    std::vector<std::unique_ptr<H1Connection>> stale;
    std::unique_ptr<H1Connection> found;
    {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(key);
        if (it == idle_.end())
            return nullptr;
        auto now = std::chrono::steady_clock::now();
        auto& list = it->second;
        while (!list.empty() && !found) {
            auto c = std::move(list.back());
            list.pop_back();
            if (now - c->idle_since < max_idle_ && c->alive_while_idle())
                found = std::move(c);
            else
                stale.push_back(std::move(c));
        }
    }
    for (auto& c : stale)
        discard_connection(std::move(c));
    // Marks the connection as reused, which is what allows a later retry when the peer turns out
    // to have closed it.
    if (found)
        found->reused = true;
    return found;
}

void H1Pool::put(const std::string& key, std::unique_ptr<H1Connection> connection) {
    // The idle time starts here, and take compares it against max_idle_.
    connection->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    idle_[key].push_back(std::move(connection));
}

std::size_t H1Pool::idle_count() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& [key, list] : idle_)
        n += list.size();
    return n;
}

// retryable is cleared before the hop, and exchange_on_strand writes to it by reference while this
// coroutine is suspended in the await.
asio::awaitable<NetResult<Response>> h1_exchange(std::unique_ptr<H1Connection> connection,
                                                 const Request& request, const UrlParts& url,
                                                 IoTimeouts timeouts,
                                                 std::optional<TimePoint> deadline,
                                                 H1Release release, bool& retryable) {
    retryable = false;
    auto strand = connection->strand;
    co_return co_await runtime::run_on(strand,
                                      exchange_on_strand(std::move(connection), request, url,
                                                         timeouts, deadline, std::move(release),
                                                         retryable));
}

} // namespace velor::net
