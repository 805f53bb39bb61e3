// Proxy tunnels: HTTP CONNECT (optionally with basic proxy authentication, optionally over
// TLS to the proxy) and SOCKS5 (optionally with user name and password, names resolved by the
// proxy).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/net_error.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"

namespace velor::net {

enum class ProxyKind { http, https, socks5 };

struct ProxySettings {
    ProxyKind kind = ProxyKind::http;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    TlsSettings tls; // for an https proxy: the TLS to the proxy itself

    bool operator==(const ProxySettings&) const = default;
};

// Reads a proxy address: http://, https://, socks5:// or socks5h:// with optional
// percent-encoded user information and port; an address without a scheme is an http proxy.
// Default ports: 80 (http), 443 (https), 1080 (socks5).
NetResult<ProxySettings> parse_proxy_url(std::string_view url);

// The address with its user information replaced by "[REDACTED]", for anything shown or
// logged. Text that is not a URL comes back with everything before the last '@' masked.
std::string mask_proxy_user_info(std::string_view url);

// The proxy as "scheme://host:port", without credentials.
std::string describe_proxy(const ProxySettings& proxy);

// Asks the proxy on `stream` for a tunnel to host:port.
asio::awaitable<NetStatus> http_connect_tunnel(Stream& stream, const ProxySettings& proxy,
                                               const std::string& host, std::uint16_t port);
asio::awaitable<NetStatus> socks5_tunnel(Stream& stream, const ProxySettings& proxy,
                                         const std::string& host, std::uint16_t port);

} // namespace velor::net
