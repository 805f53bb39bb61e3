/*
 * Runs WebSocket client connections with Beast over Stream. connect turns the URL into a
 * ConnectTarget (proxy, and TLS with ALPN fixed to http/1.1), opens the connection on a new
 * strand, then performs the HTTP upgrade on that strand. Each public method only creates the
 * operation on Impl and runs it on impl_->strand_ through run_on, so Impl's operations run on that
 * strand. Sends, pings and closes take turns through writing_ and writers_, since Beast allows one
 * write at a time. receive reads outside that queue and reports a clean close as an empty message.
 */
#include "net/websocket.hpp"

#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "net/async_signal.hpp"
#include "net/connector.hpp"
#include "runtime/run_on.hpp"
#include "net/deadline.hpp"

namespace velor::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Beast tears a WebSocket down through these, found by argument-dependent lookup.
void teardown(beast::role_type, Stream& stream, IoErrorCode& ec) {
    // Closing the underlying socket is the whole teardown; any error from it is dropped and
    // success is reported.
    stream.close();
    ec = {};
}

void beast_close_socket(Stream& stream) {
    stream.close();
}

template <class Handler> void async_teardown(beast::role_type, Stream& stream, Handler&& handler) {
    stream.close();
    // Completion is posted to the stream's executor rather than called here, so the handler never
    // runs inside the call that started the teardown.
    asio::post(stream.get_executor(),
               [h = std::forward<Handler>(handler)]() mutable { h(IoErrorCode{}); });
}

class WebSocket::Impl {
public:
    // strand_ is the stream's own executor, which connect makes a strand; every operation below is
    // run on it.
    explicit Impl(Stream stream) : strand_(stream.get_executor()), ws_(std::move(stream)) {}

    asio::any_io_executor strand_;
    websocket::stream<Stream> ws_;
    std::string subprotocol_;
    // Set by receive when the peer closes; empty until then.
    std::optional<CloseInfo> close_info_;
    beast::flat_buffer buffer_;
    bool writing_ = false;
    // Wakeups of writers waiting for their turn, oldest first.
    std::deque<std::shared_ptr<Wakeup>> writers_;

    asio::awaitable<NetStatus> write(bool binary, std::string data);
    asio::awaitable<NetStatus> ping(std::string payload);
    asio::awaitable<NetResult<std::optional<WebSocketMessage>>> receive();
    asio::awaitable<NetStatus> close(std::uint16_t code, std::string reason);

private:
    // One write at a time on the connection; the others wait their turn.
    asio::awaitable<void> take_turn() {
        // A loop, not a single wait: between end_turn clearing writing_ and the woken writer
        // resuming, another writer can take the turn, and then the woken one must queue again.
        while (writing_) {
            auto turn = std::make_shared<Wakeup>();
            writers_.push_back(turn);
            co_await turn->wait(asio::use_awaitable);
        }
        writing_ = true;
    }
    void end_turn() {
        // Hands the turn only to the oldest waiter, which still has to claim writing_ itself when
        // it resumes.
        writing_ = false;
        if (!writers_.empty()) {
            auto next = writers_.front();
            writers_.pop_front();
            next->notify();
        }
    }
    NetError failure(const IoErrorCode& ec, std::string_view what) {
        // A closed connection becomes a connection failure with its own text rather than the
        // generic mapping.
        if (ec == websocket::error::closed)
            return NetError(FailureKind::connection, fmt::format("{}: WebSocket closed", what));
        return from_error_code(ec, what);
    }
};

asio::awaitable<NetStatus> WebSocket::Impl::write(bool binary, std::string data) {
    co_await take_turn();
    IoErrorCode ec;
    // The frame type is set for each message because all writers share one stream setting.
    ws_.binary(binary);
    co_await ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    // The turn ends before the error is examined, so a failed send never blocks later writers.
    end_turn();
    if (ec)
        co_return failure(ec, "WebSocket send");
    co_return Done{};
}

asio::awaitable<NetStatus> WebSocket::Impl::ping(std::string payload) {
    co_await take_turn();
    IoErrorCode ec;
    co_await ws_.async_ping(websocket::ping_data(payload),
                            asio::redirect_error(asio::use_awaitable, ec));
    end_turn();
    if (ec)
        co_return failure(ec, "WebSocket ping");
    co_return Done{};
}

asio::awaitable<NetResult<std::optional<WebSocketMessage>>> WebSocket::Impl::receive() {
    IoErrorCode ec;
    // Each call starts from an empty buffer, so the result holds only this message's data.
    buffer_.clear();
    co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
    // A close from the peer is not a failure. Its code and reason are kept for close_info, and an
    // empty optional tells the caller the stream has ended.
    if (ec == websocket::error::closed) {
        close_info_ =
            CloseInfo{static_cast<std::uint16_t>(ws_.reason().code),
                      std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
        co_return std::optional<WebSocketMessage>();
    }
    if (ec)
        co_return failure(ec, "WebSocket receive");
    WebSocketMessage message;
    message.binary = ws_.got_binary();
    message.data = beast::buffers_to_string(buffer_.data());
    co_return std::optional<WebSocketMessage>(std::move(message));
}

asio::awaitable<NetStatus> WebSocket::Impl::close(std::uint16_t code, std::string reason) {
    co_await take_turn();
    IoErrorCode ec;
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
    end_turn();
    // A close that finds the connection already closed still counts as done.
    if (ec && ec != websocket::error::closed)
        co_return failure(ec, "WebSocket close");
    co_return Done{};
}

namespace {

// Joins with ", " for the Sec-WebSocket-Protocol request header; for example, {"chat", "json"}
// gives "chat, json".
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (auto& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

asio::awaitable<NetResult<std::shared_ptr<WebSocket::Impl>>>
upgrade(std::shared_ptr<WebSocket::Impl> impl, UrlParts url, WebSocketOptions options) {
    auto& ws = impl->ws_;
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = options.connect_timeout;
    timeouts.idle_timeout = options.idle_timeout
                                ? std::chrono::steady_clock::duration(*options.idle_timeout)
                                : websocket::stream_base::none();
    timeouts.keep_alive_pings = options.keep_alive_pings;
    ws.set_option(timeouts);
    // An incoming message larger than max_message_bytes makes the read fail.
    ws.read_message_max(options.max_message_bytes);
    // The decorator is stored in the stream, so it captures options by value rather than referring
    // to this coroutine's parameter.
    ws.set_option(websocket::stream_base::decorator([options](websocket::request_type& req) {
        for (auto& [name, value] : options.headers)
            req.set(name, value);
        if (!options.subprotocols.empty())
            req.set(beast::http::field::sec_websocket_protocol, join(options.subprotocols));
    }));
    websocket::response_type response;
    IoErrorCode ec;
    co_await ws.async_handshake(response, url.host_header(), url.target,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        // A handshake that got an HTTP answer other than 101 is reported as a status failure,
        // carrying the code and at most 1024 bytes of the body. A status of 0 means no response
        // arrived, so the transport error is reported instead.
        if (response.result_int() != 0 && response.result_int() != 101)
            co_return NetError(
                FailureKind::status,
                fmt::format("WebSocket upgrade refused with status {}{}{}", response.result_int(),
                            response.body().empty() ? "" : ": ",
                            std::string_view(response.body()).substr(0, 1024)),
                static_cast<int>(response.result_int()));
        co_return from_error_code(ec, "WebSocket upgrade");
    }
    auto chosen = std::string(response[beast::http::field::sec_websocket_protocol]);
    // An empty choice is accepted, but a named one must be among those offered; for example,
    // offering {"chat"} and receiving "json" fails.
    if (!chosen.empty() && std::find(options.subprotocols.begin(), options.subprotocols.end(),
                                     chosen) == options.subprotocols.end())
        co_return NetError(FailureKind::connection,
                           fmt::format("server chose a subprotocol we did not offer: {}", chosen));
    impl->subprotocol_ = chosen;
    co_return impl;
}

} // namespace

asio::awaitable<NetResult<WebSocket>> WebSocket::connect(std::string url,
                                                         WebSocketOptions options) {
    VELOR_NET_CO_TRY(auto parts, parse_http_url(url));
    ConnectTarget target;
    target.host = parts.host;
    target.port = parts.port;
    target.timeout = options.connect_timeout;
    TlsContext proxy_tls;
    if (options.proxy) {
        // Points into options, which stays alive until net::connect below has finished.
        target.proxy = &*options.proxy;
        // Only an https proxy needs its own TLS context, for the tunnel to the proxy itself.
        if (options.proxy->kind == ProxyKind::https) {
            VELOR_NET_CO_TRY(auto ctx, make_tls_context(options.proxy->tls));
            target.proxy_tls = ctx;
        }
    }
    if (parts.secure) {
        auto tls = options.tls;
        tls.alpn = {"http/1.1"}; // the upgrade is an HTTP/1.1 exchange
        VELOR_NET_CO_TRY(auto ctx, make_tls_context(tls));
        target.tls = ctx;
        target.verify_name = options.tls.server_name;
        target.insecure = options.tls.insecure;
    }
    // A fresh strand for this connection, built on the caller's executor, serializes every
    // operation on it.
    asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
    VELOR_NET_CO_TRY(auto stream, co_await net::connect(strand, target));
    auto impl = std::make_shared<Impl>(std::move(stream));
    auto on_strand = upgrade(impl, std::move(parts), std::move(options));
    // upgrade's coroutine is only created above; it runs on the strand here, as every later
    // operation does.
    VELOR_NET_CO_TRY(auto ready, co_await runtime::run_on(impl->strand_, std::move(on_strand)));
    co_return WebSocket(std::move(ready));
}

const std::string& WebSocket::subprotocol() const {
    return impl_->subprotocol_;
}

asio::awaitable<NetStatus> WebSocket::send_text(std::string text) {
    auto op = impl_->write(false, std::move(text));
    co_return co_await runtime::run_on(impl_->strand_, std::move(op));
}

asio::awaitable<NetStatus> WebSocket::send_binary(std::string data) {
    auto op = impl_->write(true, std::move(data));
    co_return co_await runtime::run_on(impl_->strand_, std::move(op));
}

asio::awaitable<NetStatus> WebSocket::ping(std::string payload) {
    auto op = impl_->ping(std::move(payload));
    co_return co_await runtime::run_on(impl_->strand_, std::move(op));
}

asio::awaitable<NetResult<std::optional<WebSocketMessage>>> WebSocket::receive() {
    auto op = impl_->receive();
    co_return co_await runtime::run_on(impl_->strand_, std::move(op));
}

asio::awaitable<NetStatus> WebSocket::close(std::uint16_t code, std::string reason) {
    auto op = impl_->close(code, std::move(reason));
    co_return co_await runtime::run_on(impl_->strand_, std::move(op));
}

std::optional<CloseInfo> WebSocket::close_info() const {
    // Read on the caller's side after receive() reported the close.
    return impl_->close_info_;
}

} // namespace velor::net
