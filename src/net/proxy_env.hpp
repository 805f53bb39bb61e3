// The proxy the environment names, decided by our own rules (no library reads these
// variables by itself): HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and NO_PROXY in either case.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velor::net {

// Reads one environment variable; nullopt when it is not set. Values that are not valid
// UTF-8 count as not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_env();

// The variable `name`, else its lower-case form when `name` is not set (or not valid UTF-8).
// A blank value gives nothing and stops the search. The value is returned untrimmed.
std::optional<std::string> proxy_from_env(std::string_view name, const EnvLookup& env);
std::optional<std::string> proxy_from_env(std::string_view name);

// True when one entry of the comma-separated NO_PROXY list `no_proxy` exempts the host
// (lower-case) at `port`: "*", "host", ".host", "*.host", each optionally with ":port".
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// The environment proxy for a cluster's server address: HTTPS_PROXY, else ALL_PROXY, unless
// NO_PROXY exempts the server. Nothing for a server address without a host. A candidate
// that is not a valid URI fails with code proxy.
Result<std::optional<std::string>> cluster_env_proxy(std::string_view server_url,
                                                     const EnvLookup& env);

// The proxies an HTTP client takes from the environment when it is built: https requests use
// HTTPS_PROXY, http requests HTTP_PROXY (not when REQUEST_METHOD is set, as under CGI), both
// fall back to ALL_PROXY; NO_PROXY exempts hosts.
struct EnvProxies {
    std::optional<std::string> https;
    std::optional<std::string> http;
    std::optional<std::string> all;
    std::optional<std::string> no_proxy;

    static EnvProxies read(const EnvLookup& env);
    // The proxy address for a request to scheme://host:port, if any.
    std::optional<std::string> for_target(std::string_view scheme, std::string_view host,
                                          std::uint16_t port) const;
    bool operator==(const EnvProxies&) const = default;
};

} // namespace velor::net
