// The one way out: resolve, TCP connect, an optional proxy tunnel, optional TLS. Every
// outbound connection of the program is opened here, all within one connect time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/net_error.hpp"
#include "net/proxy.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"

namespace velor::net {

struct ConnectTarget {
    std::string host; // a name or an IP literal (without brackets)
    std::uint16_t port = 0;
    std::chrono::milliseconds timeout{8000}; // the whole opening: resolve to handshake
    const ProxySettings* proxy = nullptr;    // tunnel through this proxy
    TlsContext proxy_tls;                    // for an https proxy
    TlsContext tls;                          // TLS to the target; null for plain TCP
    std::optional<std::string> verify_name;  // name to verify instead of `host`
    bool insecure = false;
};

// Opens the connection on `executor` (give a strand: the stream's operations must not run
// concurrently). Failures carry their category; a passed deadline is a time-out.
asio::awaitable<NetResult<Stream>> connect(asio::any_io_executor executor,
                                           const ConnectTarget& target);

} // namespace velor::net
