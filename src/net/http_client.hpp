// The HTTP client of the program: one request API over HTTP/1.1 and HTTP/2 (h2 when the
// server agrees by ALPN, unless forced to HTTP/1.1), with connection reuse, proxies, TLS
// options, time-outs, gzip decoding and redirects followed by our own policy. Copies share
// one connection pool and may be used from any task at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http1.hpp"
#include "net/http2.hpp"
#include "net/http_types.hpp"
#include "net/proxy.hpp"
#include "net/proxy_env.hpp"
#include "net/tls.hpp"

namespace velor::net {

enum class RedirectAction { follow, stop, fail };

struct RedirectDecision {
    RedirectAction action = RedirectAction::stop;
    std::string reason; // for fail
};

// Asked at each redirect with the target address and the addresses visited so far (the first
// address and each target followed since).
using RedirectPolicy = std::function<RedirectDecision(const std::string& target,
                                                      const std::vector<std::string>& visited)>;

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{8000};
    IoTimeouts io;                                          // each read and each write
    std::optional<std::chrono::milliseconds> total_timeout; // connect to last body byte
    std::optional<ProxySettings> proxy;                     // every request through this proxy
    std::optional<EnvProxies> env_proxies;                  // else the environment's, per target
    TlsSettings tls;                                        // ALPN is set by the client
    bool http1_only = false;
    Http2Settings http2;
    bool decode_gzip = false; // ask for gzip and decode it
    Headers default_headers;  // added to every request that lacks them
    RedirectPolicy redirects; // empty: redirects are answers like any other
    // Connect to this IP and port instead of resolving the URL's host (proxies unused); the
    // Host header and the TLS server name keep the URL's host.
    std::optional<std::pair<std::string, std::uint16_t>> pinned_address;
};

class HttpClient {
public:
    // Builds the TLS set-up; opens no connection.
    static NetResult<HttpClient> build(ClientSettings settings);

    asio::awaitable<NetResult<Response>> send(Request request) const;

    const ClientSettings& settings() const;
    bool shares_pool_with(const HttpClient& other) const { return state_ == other.state_; }
    std::size_t connections_opened() const; // connections made so far by this pool

    struct State;

private:
    explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// True for 301, 302, 303, 307 and 308.
bool is_redirect_status(int status);

// Headers that carry credentials, which never follow a redirect to another origin or from
// https to http: Authorization, Proxy-Authorization, Cookie and API-key headers.
bool is_credential_header(std::string_view name);

} // namespace velor::net
