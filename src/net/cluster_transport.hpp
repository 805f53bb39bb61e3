// The fixed connection settings of cluster clients: time-outs, HTTP/2 windows and pings, and
// the rule for when the HTTP/1.1-only stack is used. The kubeconfig side fills in TLS and the
// proxy from the context; this is the transport part.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "net/proxy_env.hpp"

namespace velor::net {

// True when the cluster client must speak HTTP/1.1 only: HTTP/2 not allowed, VELOR_HTTP1 set
// to exactly "1", or a proxy whose scheme is not plain http (https, socks5, none written).
bool cluster_http1_only(bool http2_allowed, const std::optional<std::string>& proxy_url,
                        const EnvLookup& env);

// Connect 8 s, the caller's read time-out, write 295 s; HTTP/2 windows of 16 MiB (connection)
// and 4 MiB (stream), PINGs at keep_alive_interval(read time-out), also while idle, 15 s to
// answer.
ClientSettings cluster_client_settings(std::optional<std::chrono::milliseconds> read_timeout,
                                       bool http1_only);

} // namespace velor::net
