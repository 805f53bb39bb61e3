// WebSocket client over the connector (so proxies and TLS options apply): subprotocol offer
// and choice, text and binary messages, pings, close codes. Used by exec, attach and
// port-forward sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_types.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"

namespace velor::net {

struct WebSocketOptions {
    std::vector<std::string> subprotocols;                 // offered, in order of preference
    Headers headers;                                       // sent with the upgrade request
    std::chrono::milliseconds connect_timeout{8000};       // connect and upgrade
    std::optional<std::chrono::milliseconds> idle_timeout; // nothing read for this long: closed
    bool keep_alive_pings = false; // ping at half the idle time-out so a quiet peer is kept
    std::optional<ProxySettings> proxy;
    TlsSettings tls;
    std::size_t max_message_bytes = 64 * 1024 * 1024;
};

struct WebSocketMessage {
    bool binary = false;
    std::string data;
};

struct CloseInfo {
    std::uint16_t code = 0;
    std::string reason;
};

class WebSocket {
public:
    class Impl;
    // Connects to a ws:// or wss:// address and completes the upgrade. A refused upgrade is a
    // failure of kind status with the HTTP status.
    static asio::awaitable<NetResult<WebSocket>> connect(std::string url, WebSocketOptions options);

    // The subprotocol the server chose; empty when it chose none.
    const std::string& subprotocol() const;

    // Sends are queued: several tasks may send at once.
    asio::awaitable<NetStatus> send_text(std::string text);
    asio::awaitable<NetStatus> send_binary(std::string data);
    asio::awaitable<NetStatus> ping(std::string payload = {});
    // The next message; nullopt once the peer closed (see close_info).
    asio::awaitable<NetResult<std::optional<WebSocketMessage>>> receive();
    // Sends a close frame with this code and reason.
    asio::awaitable<NetStatus> close(std::uint16_t code = 1000, std::string reason = {});
    std::optional<CloseInfo> close_info() const;

private:
    explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

} // namespace velor::net
