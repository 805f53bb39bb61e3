/*
 * Builds outbound HTTP clients from an app-wide proxy value guarded by a reader-writer lock, with
 * redirects limited by https_only_redirects. When no proxy is set, the client takes the
 * environment's proxies as they stand at build time. shared_http_client caches one client per pair
 * of proxy value and time-out. Changing the proxy makes later calls build and cache a new client,
 * while the older ones stay in the map.
 */
#include "net/shared_client.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/url/parse.hpp>

namespace velor::net {

namespace {

std::shared_mutex proxy_mutex;
std::optional<std::string> app_proxy;

Result<HttpClient> build_for(const std::optional<std::string>& proxy,
                             std::uint64_t timeout_seconds) {
    ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(timeout_seconds);
    settings.redirects = https_only_redirects;
    if (proxy) {
        auto parsed = parse_proxy_url(*proxy);
        // A set proxy that does not parse fails the build with invalid_input rather than falling
        // back to the environment.
        if (!parsed.ok())
            return AppError::make(ErrorCode::invalid_input, "The proxy address is not valid.")
                .with_detail(parsed.error().text());
        settings.proxy = std::move(parsed).value();
    } else {
        settings.env_proxies = EnvProxies::read(process_env());
    }
    auto client = HttpClient::build(std::move(settings));
    if (!client.ok())
        return AppError::make(ErrorCode::internal, "HTTP client not built.")
            .with_detail(client.error().text());
    return std::move(client).value();
}

} // namespace

std::optional<std::string> current_proxy() {
    std::shared_lock lock(proxy_mutex);
    return app_proxy;
}

void set_current_proxy(std::optional<std::string> address) {
    std::unique_lock lock(proxy_mutex);
    app_proxy = std::move(address);
}

RedirectDecision https_only_redirects(const std::string& target,
                                      const std::vector<std::string>& visited) {
    auto url = boost::urls::parse_uri(target);
    if (!url || url->scheme_id() != boost::urls::scheme::https)
        return {RedirectAction::stop, ""};
    // Fails once five addresses have been visited. A target that does not parse, or is not https,
    // stops the chain instead of failing it.
    if (visited.size() >= 5)
        return {RedirectAction::fail, "too many redirects"};
    return {RedirectAction::follow, ""};
}

Result<HttpClient> build_http_client(std::uint64_t timeout_seconds) {
    return build_for(current_proxy(), timeout_seconds);
}

Result<HttpClient> shared_http_client(std::uint64_t timeout_seconds) {
    static std::mutex cache_mutex;
    // Never destroyed: the clients' connections belong to runtimes that are gone by the time
    // static objects are, so tearing them down at exit would post to dead executors and hang.
    static auto& cache =
        *new std::map<std::pair<std::optional<std::string>, std::uint64_t>, HttpClient>();
    // The proxy is read once, before the cache lock, and that same value both keys the cache and
    // builds the client. So the cached client always matches its key, even if the setting changes
    // meanwhile.
    auto key = std::make_pair(current_proxy(), timeout_seconds);
    // Held while a missing client is built, so two first callers build only one.
    std::lock_guard lock(cache_mutex);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    auto client = build_for(key.first, timeout_seconds);
    // A failed build is not cached, so the next call with the same key tries again.
    if (!client.ok())
        return client;
    cache.emplace(key, client.value());
    return client;
}

} // namespace velor::net
