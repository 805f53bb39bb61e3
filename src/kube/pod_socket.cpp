/*
 * Opens WebSocket connections to the cluster's streaming endpoints and builds the one-byte channel
 * frames sent over them. open_pod_socket turns a request into socket options and hands them to
 * KubeClient::open_socket. That method fetches credentials, copies their headers and TLS settings,
 * picks a proxy, then connects. A 401 answer is retried once after the credentials are
 * invalidated. Other refused upgrades become a cluster failure built from the JSON Status in the
 * error text, and transport failures go through ClusterFailure::from_net.
 */
#include "kube/pod_socket.hpp"
#include "common/json_read.hpp"

#include <nlohmann/json.hpp>

#include "kube/auth.hpp"

namespace velor::kube {

namespace asio = boost::asio;

namespace {

// The Status of a refused upgrade, from the failure text "...status N: {json}".
ClusterFailure refused_upgrade(const net::NetError& error) {
    // The whole failure text starts out as the message with an empty reason, so an answer with no
    // JSON body still yields a usable failure.
    ApiStatus status{error.status(), "", error.text()};
    // Only the text from the first brace onward is parsed. If that tail is not a JSON object, the
    // fallback status built above is kept unchanged.
    if (auto brace = error.text().find('{'); brace != std::string::npos) {
        auto doc = common::peer_json_or_discarded(error.text().substr(brace));
        if (doc.is_object()) {
            status.reason = doc.value("reason", "");
            status.message = doc.value("message", error.text());
        }
    }
    return ClusterFailure::from_status(std::move(status));
}

// An explicit proxy in the settings wins. Otherwise the environment proxies are asked about the
// server's scheme, host and port. Any parse failure on the way means a direct connection, not an
// error.
std::optional<net::ProxySettings> proxy_for(const net::ClientSettings& settings,
                                            const std::string& server) {
    if (settings.proxy)
        return settings.proxy;
    if (!settings.env_proxies)
        return std::nullopt;
    auto url = net::parse_http_url(server);
    if (!url.ok())
        return std::nullopt;
    auto address = settings.env_proxies->for_target(url->scheme, url->host, url->port);
    if (!address)
        return std::nullopt;
    auto parsed = net::parse_proxy_url(*address);
    if (!parsed.ok())
        return std::nullopt;
    return std::move(parsed).value();
}

} // namespace

// Example: channel 0 with payload "ab" gives the three bytes 0x00, 'a', 'b'.
std::string channel_frame(unsigned char channel, std::string_view payload) {
    std::string frame;
    frame.reserve(payload.size() + 1);
    frame.push_back(static_cast<char>(channel));
    frame.append(payload);
    return frame;
}

asio::awaitable<KubeResult<net::WebSocket>> KubeClient::open_socket(std::string path,
                                                                    QueryParams query,
                                                                    net::WebSocketOptions options,
                                                                    bool retry) const {
    auto credentials = co_await state_->auth->credentials(state_->http);
    if (!credentials.ok())
        co_return std::move(credentials).error();
    const auto& settings = credentials->http.settings();
    options.headers = credentials->headers;
    options.tls = settings.tls;
    options.proxy = proxy_for(settings, state_->facts.server);
    // Named: GCC 12 destroys temporaries passed to a co_awaited call twice.
    std::string url = state_->facts.server + path + build_query(query);
    auto socket = co_await net::WebSocket::connect(std::move(url), options);
    if (socket.ok())
        co_return std::move(socket).value();
    // A status failure means the server answered the upgrade with an HTTP status rather than the
    // connection failing.
    if (socket.error().kind() == net::FailureKind::status) {
        // The nested call passes retry as false, so a second 401 goes on to refused_upgrade and
        // there is at most one retry.
        if (socket.error().status() == 401 && retry && state_->auth->invalidate())
            co_return co_await open_socket(std::move(path), std::move(query), std::move(options),
                                           false);
        co_return refused_upgrade(socket.error());
    }
    co_return ClusterFailure::from_net(socket.error());
}

asio::awaitable<KubeResult<net::WebSocket>> open_pod_socket(const KubeClient& client,
                                                            PodSocketRequest request) {
    net::WebSocketOptions options;
    options.subprotocols = std::move(request.subprotocols);
    options.connect_timeout = request.connect_timeout;
    // With the default 15000 ms ping interval, the socket gives up after 30000 ms without hearing
    // from the server.
    options.idle_timeout = 2 * request.ping_interval;
    options.keep_alive_pings = true;
    co_return co_await client.open_socket(std::move(request.path), std::move(request.query),
                                          std::move(options), true);
}

} // namespace velor::kube
