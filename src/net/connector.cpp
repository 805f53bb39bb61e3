/*
 * Opens an outbound connection as a chain of awaited steps: open_tcp resolves and connects, open
 * adds the proxy connection, its TLS and its tunnel, then the target's TLS, and connect wraps all
 * of it in one deadline. The Opening holds what the deadline must reach to cut a pending step
 * short. The phase text is written before each step, so a time-out names the step it interrupted.
 */
#include "net/connector.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/deadline.hpp"

namespace velor::net {

namespace {

using tcp = asio::ip::tcp;

struct Opening {
    Deadline deadline;
    tcp::resolver resolver;
    // Held weakly, so the deadline can close the socket while it is still in use without owning
    // it.
    std::weak_ptr<tcp::socket> socket; // the socket beneath every layer being opened
    explicit Opening(asio::any_io_executor ex) : deadline(ex), resolver(ex) {}
};

// The message gives the whole opening's time-out and the last phase, e.g. "connecting to api:443
// timed out after 8000 ms (TLS handshake)".
NetError timed_out(const ConnectTarget& target, std::string_view phase) {
    return NetError(FailureKind::timeout,
                    fmt::format("connecting to {}:{} timed out after {} ms ({})", target.host,
                                target.port, target.timeout.count(), phase));
}

asio::awaitable<NetResult<Stream>> open_tcp(asio::any_io_executor ex, Opening& opening,
                                            const std::string& host, std::uint16_t port) {
    IoErrorCode ec;
    auto results = co_await opening.resolver.async_resolve(
        host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return NetError(FailureKind::dns,
                           fmt::format("failed to lookup address {}: {}", host, ec.message()));
    auto socket = std::make_shared<tcp::socket>(ex);
    // Recorded before the connect starts, so the deadline can close the socket while the connect
    // is still pending.
    opening.socket = socket;
    co_await asio::async_connect(*socket, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return from_error_code(ec, fmt::format("connect to {}:{}", host, port));
    co_return Stream::from_socket(std::move(socket));
}

asio::awaitable<NetResult<Stream>> open(asio::any_io_executor ex, Opening& opening,
                                        const ConnectTarget& target, std::string& phase) {
    const ProxySettings* proxy = target.proxy;
    phase = proxy ? "proxy connect" : "connect";
    auto tcp_stream = co_await open_tcp(ex, opening, proxy ? proxy->host : target.host,
                                        proxy ? proxy->port : target.port);
    if (!tcp_stream.ok()) {
        // A failure reaching the proxy becomes a proxy failure that names the proxy; a time-out
        // keeps its own kind.
        if (proxy && tcp_stream.error().kind() != FailureKind::timeout)
            co_return NetError(
                FailureKind::proxy,
                fmt::format("proxy {}: {}", describe_proxy(*proxy), tcp_stream.error().text()));
        co_return std::move(tcp_stream).error();
    }
    Stream stream = std::move(tcp_stream).value();
    if (proxy) {
        if (proxy->kind == ProxyKind::https) {
            phase = "proxy TLS handshake";
            // The proxy's TLS uses target.proxy_tls and verifies the proxy's own host under the
            // proxy's insecure flag, not the target's settings.
            auto tls = co_await tls_handshake(std::move(stream), target.proxy_tls, proxy->host,
                                              proxy->tls.insecure);
            if (!tls.ok())
                co_return NetError(
                    FailureKind::proxy,
                    fmt::format("proxy {}: {}", describe_proxy(*proxy), tls.error().text()));
            stream = std::move(tls).value();
        }
        phase = "proxy tunnel";
        // (Two separate statements: GCC 12 mishandles co_await inside ?:.)
        if (proxy->kind == ProxyKind::socks5) {
            VELOR_NET_CO_CHECK(co_await socks5_tunnel(stream, *proxy, target.host, target.port));
        } else {
            VELOR_NET_CO_CHECK(
                co_await http_connect_tunnel(stream, *proxy, target.host, target.port));
        }
    }
    if (target.tls) {
        phase = "TLS handshake";
        // Arguments are named: GCC 12 destroys temporaries passed to a co_awaited call twice.
        std::string verify_name = target.verify_name.value_or(target.host);
        co_return co_await tls_handshake(std::move(stream), target.tls, verify_name,
                                         target.insecure);
    }
    co_return stream;
}

} // namespace

asio::awaitable<NetResult<Stream>> connect(asio::any_io_executor executor,
                                           const ConnectTarget& target) {
    Opening opening(executor);
    // Closing what is being opened makes any pending step fail at once.
    opening.deadline.arm(target.timeout, [&opening] {
        opening.resolver.cancel();
        close_weak(opening.socket);
    });
    std::string phase;
    auto result = co_await open(executor, opening, target, phase);
    // The expiry flag is read before disarming. When it is set, the step's own error, caused by
    // the deadline closing the resolver or socket, is replaced by a time-out that names the phase.
    bool expired = opening.deadline.expired();
    opening.deadline.disarm();
    if (expired)
        co_return timed_out(target, phase);
    co_return result;
}

} // namespace velor::net
