/*
 * Decides which proxy, if any, the environment names for a target, reading variables through an
 * EnvLookup in upper case first, then lower case. NO_PROXY is a comma list matched entry by entry
 * against a lowercased host and port before any proxy is chosen. EnvProxies reads the variables
 * once and picks by scheme. cluster_env_proxy chooses for one server URL and checks that the
 * address parses.
 */
#include "net/proxy_env.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "net/proxy.hpp"

namespace velor::net {

namespace {

// Accepts only sequences whose lead byte announces 1 to 4 bytes and whose continuation bytes have
// the form 10xxxxxx. A sequence cut off at the end fails.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        if (len == 0 || i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += len;
    }
    return true;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "+8080" or "8080" within 0..65535; a lone sign is not a port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    // At most five digits reach this loop, so value stays below 100000 and the range check sees
    // the true number.
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "*" matches everything, and a trailing port limits the entry to that port. Leading '*' and '.'
// are stripped, so "*.example.com:443" matches example.com and api.example.com, on port 443 only.
bool entry_matches(std::string_view raw, std::string_view host, std::uint16_t port) {
    auto entry = lower(trim(raw));
    if (entry.empty())
        return false;
    if (entry == "*")
        return true;
    std::string_view host_part = entry;
    auto colon = entry.rfind(':');
    if (colon != std::string::npos) {
        if (auto entry_port = parse_port(std::string_view(entry).substr(colon + 1))) {
            if (*entry_port != port)
                return false;
            host_part = std::string_view(entry).substr(0, colon);
        }
    }
    while (!host_part.empty() && host_part.front() == '*')
        host_part.remove_prefix(1);
    while (!host_part.empty() && host_part.front() == '.')
        host_part.remove_prefix(1);
    if (host == host_part)
        return true;
    // A suffix match needs a '.' just before it: "example.com" matches "api.example.com" but not
    // "badexample.com".
    return host.size() > host_part.size() + 1 && host.ends_with(host_part) &&
           host[host.size() - host_part.size() - 1] == '.';
}

std::uint16_t default_port_of(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "http" || scheme == "ws")
        return 80;
    return 0;
}

} // namespace

// Unset variables and values that are not valid UTF-8 both read as absent.
EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value || !valid_utf8(value))
            return std::nullopt;
        return std::string(value);
    };
}

// A value that is only whitespace counts as unset, but a value that is returned keeps its
// surrounding whitespace.
std::optional<std::string> proxy_from_env(std::string_view name, const EnvLookup& env) {
    auto value = env(name);
    if (!value)
        value = env(lower(name));
    if (!value || trim(*value).empty())
        return std::nullopt;
    return value;
}

std::optional<std::string> proxy_from_env(std::string_view name) {
    return proxy_from_env(name, process_env());
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
    std::size_t start = 0;
    // The <= bound lets an empty final entry, as in "a,", be visited; empty entries never match.
    while (start <= no_proxy.size()) {
        auto comma = no_proxy.find(',', start);
        auto end = comma == std::string_view::npos ? no_proxy.size() : comma;
        if (entry_matches(no_proxy.substr(start, end - start), host, port))
            return true;
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return false;
}

Result<std::optional<std::string>> cluster_env_proxy(std::string_view server_url,
                                                     const EnvLookup& env) {
    auto server = boost::urls::parse_uri(server_url);
    if (!server || server->encoded_host().empty())
        return std::optional<std::string>();
    auto candidate = proxy_from_env("HTTPS_PROXY", env);
    if (!candidate)
        candidate = proxy_from_env("ALL_PROXY", env);
    if (!candidate)
        return std::optional<std::string>();
    auto host = lower(server->encoded_host());
    auto port =
        server->has_port() ? server->port_number() : default_port_of(lower(server->scheme()));
    if (auto no_proxy = proxy_from_env("NO_PROXY", env);
        no_proxy && no_proxy_matches(*no_proxy, host, port))
        return std::optional<std::string>();
    // Read as every proxy address is: one without a scheme is an http proxy.
    auto parsed = parse_proxy_url(*candidate);
    if (!parsed.ok())
        return AppError::make(ErrorCode::proxy,
                              "The HTTPS_PROXY environment variable is not a valid URL.")
            .with_detail(parsed.error().text());
    return candidate;
}

EnvProxies EnvProxies::read(const EnvLookup& env) {
    EnvProxies proxies;
    proxies.https = proxy_from_env("HTTPS_PROXY", env);
    // HTTP_PROXY is skipped when REQUEST_METHOD is set, as under CGI, where a request's Proxy
    // header reaches the environment as HTTP_PROXY.
    if (!env("REQUEST_METHOD"))
        proxies.http = proxy_from_env("HTTP_PROXY", env);
    proxies.all = proxy_from_env("ALL_PROXY", env);
    proxies.no_proxy = proxy_from_env("NO_PROXY", env);
    return proxies;
}

std::optional<std::string> EnvProxies::for_target(std::string_view scheme, std::string_view host,
                                                  std::uint16_t port) const {
    // NO_PROXY is checked first, so a matching host gets no proxy even from ALL_PROXY. The host is
    // lowered because entries are lowered too.
    if (no_proxy && no_proxy_matches(*no_proxy, lower(host), port))
        return std::nullopt;
    auto s = lower(scheme);
    if ((s == "https" || s == "wss") && https)
        return https;
    if ((s == "http" || s == "ws") && http)
        return http;
    // Any other scheme, or a scheme whose own variable is unset, falls back to ALL_PROXY, which
    // may itself be absent.
    return all;
}

} // namespace velor::net
