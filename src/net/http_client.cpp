/*
 * Sends HTTP requests for HttpClient, choosing per request between pooled HTTP/1.1 connections and
 * one shared HTTP/2 session per route, then following redirects through the caller's policy.
 * Requests flow from send through send_once, which adds default headers, validates them and
 * resolves the route, into send_h2_or_h1 for https (unless HTTP/1.1 is forced) or send_h1
 * otherwise; both open new connections through open. Copies of the client share one State, whose
 * mutex guards the route table and the proxy TLS contexts. Per-route gates let concurrent requests
 * wait for one connection attempt instead of each opening their own.
 */
#include "net/http_client.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/base64.hpp"
#include "net/connector.hpp"
#include "net/gzip_body.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"

namespace velor::net {

namespace {

// The outcome of opening a route's connection, a failure included: requests that arrive
// meanwhile wait for it and share it (they do not each try again in turn).
struct ConnectOutcome {
    // Empty when the connection opened, whether as h2 or as HTTP/1.1; waiters then loop and read
    // the route state again to see which.
    std::optional<NetError> failure;
};

// The opening request holds the sender: however it ends (done, failed, aborted, its frame
// destroyed), the waiters wake. A gate whose sender is gone without a word was abandoned.
using ConnectGate = runtime::WatchReceiver<ConnectOutcome>;

// Per route key and guarded by State::mutex; a request checks session first, then http1, then
// connecting. The http1 flag is never cleared, so once a server declines h2, every later request
// on that route uses HTTP/1.1 for the rest of the client's life.
struct RouteState {
    std::shared_ptr<H2Session> session;
    bool http1 = false; // the server did not agree on h2
    // Present while one request opens the connection; the opener clears it, and if the opener
    // vanished without sending, the next request to find it closed and unchanged drops it.
    std::optional<ConnectGate> connecting;
};

// How long a request waits for the connection another one is opening: the opener's own
// limits end it well before.
constexpr std::chrono::seconds gate_wait_margin{5};

// key is the URL's origin, plus " via " and the proxy description when proxied, so the same origin
// reached directly and through a proxy uses separate pools and sessions.
struct Route {
    std::string key;
    std::optional<ProxySettings> proxy;
    TlsContext proxy_tls;
    bool tunnel = true; // plain http through an http(s) proxy is sent to the proxy instead
};

// Lower-cases byte by byte through unsigned char, so bytes outside ASCII are left to
// std::tolower's locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// Shared by every copy of an HttpClient; h1 release callbacks and send hold their own shared_ptr
// to it, so the pool outlives any request or connection still using it.
struct HttpClient::State : std::enable_shared_from_this<HttpClient::State> {
    ClientSettings settings;
    TlsContext tls;
    H1Pool h1_pool;
    std::mutex mutex;
    std::map<std::string, RouteState> routes;
    std::map<std::string, TlsContext> proxy_tls;
    // Counted outside the mutex because open runs without holding it.
    std::atomic<std::size_t> opened{0};

    // HTTP/2 connections close when the last holder lets go: the pool or a body being read.
    NetResult<Route> route_for(const UrlParts& url);
    asio::awaitable<NetResult<Stream>> open(const UrlParts& url, const Route& route,
                                            std::optional<TimePoint> deadline);
    asio::awaitable<NetResult<Response>> send_once(Request request, const UrlParts& url,
                                                   std::optional<TimePoint> deadline);
    asio::awaitable<NetResult<Response>> send_h1(const Request& request, const UrlParts& url,
                                                 const Route& route,
                                                 std::optional<TimePoint> deadline,
                                                 std::optional<Stream> fresh);
    asio::awaitable<NetResult<Response>> send_h2_or_h1(const Request& request, const UrlParts& url,
                                                       const Route& route,
                                                       std::optional<TimePoint> deadline);
    // The outcome of a connection another request is opening, waited for within bounds.
    asio::awaitable<NetStatus> wait_for_gate(ConnectGate gate,
                                             std::optional<TimePoint> deadline) const;
};

namespace {

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
    auto base_url = boost::urls::parse_uri(base);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base_url || !ref)
        return std::nullopt;
    boost::urls::url out;
    auto rv = boost::urls::resolve(*base_url, *ref, out);
    if (!rv)
        return std::nullopt;
    out.remove_fragment();
    return std::string(out.buffer());
}

// A 303 turns any method but HEAD into a body-less GET, and 301 or 302 do so only for POST; 307
// and 308, or a 302 after PUT, keep method and body. Content-Type and Content-Length go with the
// body.
Request redirected(Request request, const std::string& target, int status, const UrlParts& from,
                   const UrlParts& to) {
    bool to_get = (status == 303 && request.method != "HEAD") ||
                  ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
        request.method = "GET";
        request.body.clear();
        std::erase_if(request.headers, [](auto& h) {
            return iequals(h.first, "content-type") || iequals(h.first, "content-length");
        });
    }
    bool downgrade = from.secure && !to.secure;
    if (!same_origin(from, to) || downgrade)
        std::erase_if(request.headers, [](auto& h) { return is_credential_header(h.first); });
    request.url = target;
    return request;
}

} // namespace

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Matches by substring after lower-casing, so "X-Api-Key" and "x_api_key_v2" count as credentials,
// while "Authorization-Extra" does not.
bool is_credential_header(std::string_view name) {
    auto n = lower(name);
    return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
           n.find("api-key") != std::string::npos || n.find("api_key") != std::string::npos ||
           n.find("apikey") != std::string::npos;
}

namespace {

// A line break or NUL in a header would let a value start a header (or a request) of its own.
NetStatus check_headers(const Headers& headers) {
    // Rejects the whole request on the first bad header, before any connection is chosen or
    // opened.
    for (auto& [name, value] : headers) {
        auto bad = [](std::string_view s) {
            return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
        };
        // A space or colon in the name would end the name early on the HTTP/1.1 wire, e.g. "X-A:
        // b" as a name.
        if (name.empty() || bad(name) || name.find_first_of(" :") != std::string::npos)
            return NetError(FailureKind::invalid, fmt::format("invalid header name \"{}\"", name));
        if (bad(value))
            return NetError(
                FailureKind::invalid,
                fmt::format("the value of header {} contains a line break or NUL", name));
    }
    return Done{};
}

} // namespace

// An explicit proxy setting wins; the environment's proxies are only consulted when none is set,
// and an unparsable environment proxy fails the request with its user info masked.
NetResult<Route> HttpClient::State::route_for(const UrlParts& url) {
    Route route;
    std::optional<std::string> env_proxy;
    if (!settings.proxy && settings.env_proxies)
        env_proxy = settings.env_proxies->for_target(url.scheme, url.host, url.port);
    if (settings.proxy) {
        route.proxy = settings.proxy;
    } else if (env_proxy) {
        auto parsed = parse_proxy_url(*env_proxy);
        if (!parsed.ok())
            return NetError(FailureKind::proxy,
                            fmt::format("environment proxy {}: {}",
                                        mask_proxy_user_info(*env_proxy), parsed.error().text()));
        route.proxy = std::move(parsed).value();
    }
    route.key = url.origin();
    if (route.proxy) {
        route.key += " via " + describe_proxy(*route.proxy);
        // An https URL or any SOCKS5 proxy is tunnelled; plain http through an http(s) proxy is
        // not, so send_h1 sends it to the proxy in absolute form.
        route.tunnel = url.secure || route.proxy->kind == ProxyKind::socks5;
        if (route.proxy->kind == ProxyKind::https) {
            // TLS contexts for https proxies are made once per proxy description and shared; build
            // may have already made the one for the configured proxy.
            std::lock_guard lock(mutex);
            auto& ctx = proxy_tls[describe_proxy(*route.proxy)];
            if (!ctx) {
                auto made = make_tls_context(route.proxy->tls);
                if (!made.ok())
                    return NetError(FailureKind::proxy, made.error().text());
                ctx = made.value();
            }
            route.proxy_tls = ctx;
        }
    }
    return route;
}

// Opens a fresh stream for the route on its own strand and counts it in opened only when the
// connect succeeds.
asio::awaitable<NetResult<Stream>> HttpClient::State::open(const UrlParts& url, const Route& route,
                                                           std::optional<TimePoint> deadline) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    ConnectTarget target;
    // Without a tunnel, the TCP connection goes to the proxy itself; otherwise to the URL's host,
    // or through the proxy when target.proxy is set below.
    target.host = route.tunnel || !route.proxy ? url.host : route.proxy->host;
    target.port = route.tunnel || !route.proxy ? url.port : route.proxy->port;
    target.timeout = settings.connect_timeout;
    // The connect timeout is cut to what is left of the deadline but kept at 1 ms or more: with
    // 8000 ms configured and 300 ms left it becomes 300 ms, and with the deadline already passed
    // it becomes 1 ms.
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        target.timeout = std::max(std::chrono::milliseconds(1), std::min(target.timeout, left));
    }
    const auto& pinned = settings.pinned_address;
    // A pinned address is ignored when a proxy is in use, since the proxy does the resolving.
    if (pinned && !route.proxy) {
        target.host = pinned->first;
        target.port = pinned->second;
    }
    if (route.proxy && route.tunnel) {
        target.proxy = &*route.proxy;
        target.proxy_tls = route.proxy_tls;
    }
    if (route.proxy && !route.tunnel && route.proxy->kind == ProxyKind::https) {
        // Plain http sent to a TLS proxy: the TLS is to the proxy itself.
        target.tls = route.proxy_tls;
        target.insecure = route.proxy->tls.insecure;
    } else if (url.secure) {
        target.tls = tls;
        target.verify_name = settings.tls.server_name;
        // With a pinned IP the TLS name would otherwise come from the IP, so the URL's host is
        // checked unless a server name was set.
        if (pinned && !route.proxy && !target.verify_name)
            target.verify_name = url.host;
        target.insecure = settings.tls.insecure;
    }
    auto stream = co_await connect(strand, target);
    if (stream.ok())
        ++opened;
    co_return stream;
}

// Sends over HTTP/1.1: a given fresh stream is used first, otherwise a pooled connection on the
// first attempt, otherwise a new one. Only a retryable failure on the first attempt is tried
// again, always on a newly opened connection, so there are at most two attempts.
asio::awaitable<NetResult<Response>>
HttpClient::State::send_h1(const Request& request, const UrlParts& url, const Route& route,
                           std::optional<TimePoint> deadline, std::optional<Stream> fresh) {
    UrlParts wire = url;
    Request sent = request;
    if (route.proxy && !route.tunnel) {
        wire.target = fmt::format("{}://{}{}", url.scheme, url.host_header(), url.target);
        if (route.proxy->username)
            sent.headers.emplace_back(
                "Proxy-Authorization",
                "Basic " + common::base64_encode(*route.proxy->username + ":" +
                                                 route.proxy->password.value_or("")));
    }
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<H1Connection> connection;
        if (fresh) {
            connection = std::make_unique<H1Connection>(std::move(*fresh));
            fresh.reset();
        } else if (attempt == 0) {
            connection = h1_pool.take(route.key);
        }
        if (!connection) {
            VELOR_NET_CO_TRY(auto stream, co_await open(url, route, deadline));
            connection = std::make_unique<H1Connection>(std::move(stream));
        }
        // Hands the connection back to the pool under this route's key once h1_exchange is done
        // with it; it holds the State, so the pool is still there however late the body finishes.
        H1Release release = [self = shared_from_this(),
                             key = route.key](std::unique_ptr<H1Connection> c) {
            self->h1_pool.put(key, std::move(c));
        };
        bool retryable = false;
        auto response = co_await h1_exchange(std::move(connection), sent, wire, settings.io,
                                             deadline, std::move(release), retryable);
        if (response.ok() || !retryable || attempt > 0)
            co_return response;
    }
}

// Waits on another request's connection gate. Returns the opener's failure, a timeout, or Done,
// after which the caller reads the route state again; an abandoned gate also gives Done, so the
// caller can become the opener.
asio::awaitable<NetStatus>
HttpClient::State::wait_for_gate(ConnectGate gate, std::optional<TimePoint> deadline) const {
    // Bounded by the opener's own connect limit plus 5 s, then by the deadline: with 8000 ms
    // configured and no deadline it waits 13 s, and with 2 s left before the deadline it waits 2
    // s; a passed deadline gives zero.
    auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        settings.connect_timeout + gate_wait_margin);
    if (deadline)
        limit = std::max(std::chrono::steady_clock::duration::zero(),
                         std::min(limit, *deadline - std::chrono::steady_clock::now()));
    auto woken = co_await runtime::with_timeout(gate.changed(), limit, runtime::system_clock());
    if (!woken)
        co_return NetError(FailureKind::timeout,
                           "timed out waiting for the connection another request is opening");
    // Abandoned (false): the caller takes its turn at opening the connection.
    if (*woken && gate.borrow().failure)
        co_return *gate.borrow().failure;
    co_return Done{};
}

// Routes a secure request to the shared h2 session, to HTTP/1.1 once the server has declined h2,
// or opens the connection while other requests wait at the gate. Waiting and retrying after a
// refused stream both use up the four attempts.
asio::awaitable<NetResult<Response>>
HttpClient::State::send_h2_or_h1(const Request& request, const UrlParts& url, const Route& route,
                                 std::optional<TimePoint> deadline) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::shared_ptr<H2Session> session;
        std::optional<ConnectGate> wait_for;
        std::optional<runtime::WatchSender<ConnectOutcome>> opening;
        bool http1 = false;
        {
            std::lock_guard lock(mutex);
            auto& state = routes[route.key];
            // A session that closed or got GOAWAY is dropped so this request opens a new
            // connection, which is what lets a retryable refusal succeed on the next attempt.
            if (state.session && !state.session->usable())
                state.session.reset();
            if (state.connecting && state.connecting->is_closed() &&
                !state.connecting->has_changed())
                state.connecting.reset(); // abandoned by a request that was aborted
            if (state.session)
                session = state.session;
            else if (state.http1)
                http1 = true;
            else if (state.connecting)
                wait_for = state.connecting;
            else {
                // This request becomes the opener; its sender is destroyed however the coroutine
                // ends, which closes the gate for waiters.
                opening.emplace(ConnectOutcome{});
                state.connecting = opening->subscribe();
            }
        }
        if (http1) {
            std::optional<Stream> none;
            co_return co_await send_h1(request, url, route, deadline, std::move(none));
        }
        if (wait_for) {
            // Another request is opening the connection: share it rather than open a second.
            VELOR_NET_CO_CHECK(co_await wait_for_gate(*wait_for, deadline));
            continue;
        }
        if (opening) {
            // Opened outside the lock so other requests can reach the route table meanwhile; they
            // find the gate and wait.
            auto stream = co_await open(url, route, deadline);
            std::optional<NetError> failure;
            std::optional<Stream> h1_stream;
            {
                std::lock_guard lock(mutex);
                auto& state = routes[route.key];
                // The route state is settled before the gate fires, so woken waiters see the new
                // session or http1 flag as soon as they take the lock.
                state.connecting.reset();
                if (!stream.ok()) {
                    failure = stream.error();
                } else if (stream->alpn() == "h2") {
                    auto started = H2Session::start(std::move(stream).value(), settings.http2);
                    if (started.ok())
                        state.session = session = started.value();
                    else
                        failure = started.error();
                } else {
                    state.http1 = true;
                    h1_stream = std::move(stream).value();
                }
            }
            // Sent after the lock is released; waiters receive the same failure through
            // wait_for_gate rather than each trying to connect.
            opening->send(ConnectOutcome{failure});
            if (failure)
                co_return *failure;
            if (h1_stream)
                co_return co_await send_h1(request, url, route, deadline, std::move(h1_stream));
        }
        bool retryable = false;
        // A stream refused before processing (GOAWAY, REFUSED_STREAM) is tried again through the
        // loop; other outcomes go back as they are.
        auto response = co_await session->send(request, url, settings.io, deadline, retryable);
        if (response.ok() || !retryable)
            co_return response;
    }
    // Reached after four rounds that ended in waits or retryable refusals without a response.
    co_return NetError(FailureKind::connection, "HTTP/2 server kept refusing the request");
}

// Default headers and Accept-Encoding go in only when the request lacks them (case-insensitive),
// and validation runs after, so configured headers are checked too.
asio::awaitable<NetResult<Response>>
HttpClient::State::send_once(Request request, const UrlParts& url,
                             std::optional<TimePoint> deadline) {
    for (auto& [name, value] : settings.default_headers)
        if (!find_header(request.headers, name))
            request.headers.emplace_back(name, value);
    if (settings.decode_gzip && !find_header(request.headers, "accept-encoding"))
        request.headers.emplace_back("Accept-Encoding", "gzip");
    VELOR_NET_CO_CHECK(check_headers(request.headers));
    VELOR_NET_CO_TRY(auto route, route_for(url));
    NetResult<Response> response;
    // Plain http always uses HTTP/1.1, since h2 is only agreed through ALPN during TLS.
    if (url.secure && !settings.http1_only)
        response = co_await send_h2_or_h1(request, url, route, deadline);
    else {
        std::optional<Stream> none;
        response = co_await send_h1(request, url, route, deadline, std::move(none));
    }
    if (!response.ok())
        co_return response;
    auto encoding = response->header("content-encoding");
    // Only a Content-Encoding of exactly "gzip" (in any case) is decoded; "gzip, br" or "x-gzip"
    // come back as received.
    if (settings.decode_gzip && encoding && iequals(*encoding, "gzip") && response->body)
        response->body = gunzip_body(std::move(response->body));
    co_return response;
}

NetResult<HttpClient> HttpClient::build(ClientSettings settings) {
    auto state = std::make_shared<State>();
    auto tls_settings = settings.tls;
    // Offers h2 first so servers that support both choose it; send_h2_or_h1 then reads the agreed
    // protocol from the stream.
    tls_settings.alpn = settings.http1_only ? std::vector<std::string>{"http/1.1"}
                                            : std::vector<std::string>{"h2", "http/1.1"};
    auto tls = make_tls_context(tls_settings);
    if (!tls.ok())
        return std::move(tls).error();
    state->tls = tls.value();
    // A bad proxy TLS setting fails here rather than on the first request.
    if (settings.proxy && settings.proxy->kind == ProxyKind::https) {
        auto proxy_tls = make_tls_context(settings.proxy->tls);
        if (!proxy_tls.ok())
            return NetError(FailureKind::proxy, proxy_tls.error().text());
        state->proxy_tls[describe_proxy(*settings.proxy)] = proxy_tls.value();
    }
    state->settings = std::move(settings);
    return HttpClient(std::move(state));
}

// Sends the request, then follows redirects while the policy says follow; each hop is a full
// send_once with its own route and connection choice.
asio::awaitable<NetResult<Response>> HttpClient::send(Request request) const {
    auto state = state_; // the pool lives as long as a request on it
    std::optional<TimePoint> deadline;
    // One deadline for the whole redirect chain: a 10 s total spent 7 s on the first hop leaves 3
    // s for the rest.
    if (auto total = request.total_timeout ? request.total_timeout : state->settings.total_timeout)
        deadline = std::chrono::steady_clock::now() + *total;
    std::vector<std::string> visited{request.url};
    for (;;) {
        VELOR_NET_CO_TRY(auto url, parse_http_url(request.url));
        auto response = co_await state->send_once(request, url, deadline);
        if (!response.ok())
            co_return response;
        response->url = request.url;
        // Without a policy, or for a status other than 301–308, the response goes back as it is.
        if (!state->settings.redirects || !is_redirect_status(response->status))
            co_return response;
        auto location = response->header("location");
        auto target = location ? resolve_location(request.url, *location) : std::nullopt;
        // A redirect with no Location, or one that fails to resolve, comes back as the 3xx
        // response itself, not as an error.
        if (!target)
            co_return response;
        auto decision = state->settings.redirects(*target, visited);
        if (decision.action == RedirectAction::stop)
            co_return response;
        if (decision.action == RedirectAction::fail)
            co_return NetError(FailureKind::connection,
                               fmt::format("error following redirect: {}", decision.reason));
        // A target that is not an http, https, ws or wss URL also ends the chain with the 3xx
        // response.
        auto next = parse_http_url(*target);
        if (!next.ok())
            co_return response;
        // The redirect's body is dropped before the next hop is sent, so its connection is let go
        // first.
        response->body.reset();
        request = redirected(std::move(request), *target, response->status, url, next.value());
        visited.push_back(*target);
    }
}

const ClientSettings& HttpClient::settings() const {
    return state_->settings;
}

std::size_t HttpClient::connections_opened() const {
    return state_->opened;
}

} // namespace velor::net
