/*
 * Computes the HTTP/1.1-only choice and the fixed settings of cluster clients; the two are
 * independent, and a caller passes the first's answer into the second.
 */
#include "net/cluster_transport.hpp"

namespace velor::net {

bool cluster_http1_only(bool http2_allowed, const std::optional<std::string>& proxy_url,
                        const EnvLookup& env) {
    if (!http2_allowed || env("VELOR_HTTP1") == "1")
        return true;
    if (!proxy_url)
        return false;
    auto scheme_end = proxy_url->find("://");
    return scheme_end == std::string::npos || proxy_url->substr(0, scheme_end) != "http";
}

ClientSettings cluster_client_settings(std::optional<std::chrono::milliseconds> read_timeout,
                                       bool http1_only) {
    ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(8);
    settings.io.read = read_timeout;
    settings.io.write = std::chrono::seconds(295);
    settings.http1_only = http1_only;
    settings.http2.connection_window = 16 * 1024 * 1024;
    settings.http2.stream_window = 4 * 1024 * 1024;
    settings.http2.ping_interval = keep_alive_interval(read_timeout);
    settings.http2.ping_timeout = std::chrono::seconds(15);
    settings.http2.ping_while_idle = true;
    return settings;
}

} // namespace velor::net
