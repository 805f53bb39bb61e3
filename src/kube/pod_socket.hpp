// WebSocket connections to a pod's streaming subresources (exec, attach, port-forward), opened
// with the client's credentials, TLS settings and proxy, and the channel framing they share:
// every binary message starts with one byte naming its channel.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kube/client.hpp"
#include "net/websocket.hpp"

namespace velor::kube {

inline constexpr std::chrono::milliseconds default_stream_ping_interval{15000};

struct PodSocketRequest {
    std::string path;  // e.g. resource_path("", "v1", "pods", ns, name, "exec")
    QueryParams query; // repeated keys allowed (command=...)
    std::vector<std::string> subprotocols;
    std::chrono::milliseconds connect_timeout{25000};
    // A ping goes out after this long without a message from the server, so that idle
    // time-outs of load balancers on the way do not drop a quiet stream; a server that
    // answers nothing for twice as long has gone.
    std::chrono::milliseconds ping_interval = default_stream_ping_interval;
};

// Opens the socket. A refused upgrade becomes a failure of source status carrying the
// server's Status message when the answer held one.
boost::asio::awaitable<KubeResult<net::WebSocket>> open_pod_socket(const KubeClient& client,
                                                                   PodSocketRequest request);

// One channel frame: the channel byte, then the payload.
std::string channel_frame(unsigned char channel, std::string_view payload);

} // namespace velor::kube
