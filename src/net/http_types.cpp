/*
 * Provides the shared HTTP helpers: case-insensitive header lookup, URL parsing into scheme,
 * lower-cased host, port and request target, the Host and origin strings built from them, and
 * reading a response body chunk by chunk. A body is held until the last chunk has been taken or
 * the reader drops it early, and next_chunk is the one path through which for_each_chunk, read_all
 * and require_success read it.
 */
#include "net/http_types.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace velor::net {

namespace asio = boost::asio;

// Compares byte by byte after std::tolower; strings of different lengths are never equal.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Returns the value of the first matching header only; later duplicates are ignored.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (auto& [k, v] : headers)
        if (iequals(k, name))
            return std::string_view(v);
    return std::nullopt;
}

namespace {
bool default_port(std::string_view scheme, std::uint16_t port) {
    return ((scheme == "https" || scheme == "wss") && port == 443) ||
           ((scheme == "http" || scheme == "ws") && port == 80);
}
// A host with a colon can only be an IPv6 address here, e.g. "::1" becomes "[::1]".
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}
} // namespace

// Leaves out a default port: https on 443 gives "a.com", http on 8080 gives "a.com:8080".
std::string UrlParts::host_header() const {
    if (default_port(scheme, port))
        return bracketed(host);
    return fmt::format("{}:{}", bracketed(host), port);
}

std::string UrlParts::origin() const {
    return fmt::format("{}://{}:{}", scheme, bracketed(host), port);
}

NetResult<UrlParts> parse_http_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return NetError(FailureKind::invalid,
                        fmt::format("not a valid URL: {}", parsed.error().message()));
    UrlParts parts;
    parts.scheme = std::string(parsed->scheme());
    for (auto& c : parts.scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (parts.scheme == "https" || parts.scheme == "wss")
        parts.secure = true;
    else if (parts.scheme != "http" && parts.scheme != "ws")
        return NetError(FailureKind::invalid,
                        fmt::format("unsupported URL scheme: {}", parts.scheme));
    parts.host = std::string(parsed->encoded_host_address().decode());
    // Brackets, if present, are stripped so host holds the bare IPv6 address that bracketed adds
    // back.
    if (parts.host.size() > 2 && parts.host.front() == '[')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    if (parts.host.empty())
        return NetError(FailureKind::invalid, "URL has no host");
    for (auto& c : parts.host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (parsed->has_port()) {
        if (parsed->port().empty() || parsed->port_number() == 0)
            return NetError(FailureKind::invalid, "URL has an invalid port");
        parts.port = parsed->port_number();
    } else {
        parts.port = parts.secure ? 443 : 80;
    }
    // Path and query make the target, with "/" for an empty path; the fragment is never sent.
    parts.target = std::string(parsed->encoded_path());
    if (parts.target.empty())
        parts.target = "/";
    if (parsed->has_query())
        parts.target += "?" + std::string(parsed->encoded_query());
    return parts;
}

// Only a header made of nothing but decimal digits counts: "12abc", " 12" or "-1" give nullopt, as
// does a value too large for 64 bits.
std::optional<std::uint64_t> Response::content_length() const {
    auto value = header("content-length");
    if (!value)
        return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return n;
}

// The body is released at its end, so later calls return an empty optional without touching the
// stream again.
asio::awaitable<NetResult<std::optional<std::string>>> Response::next_chunk() {
    if (!body)
        co_return std::optional<std::string>();
    auto chunk = co_await body->next();
    if (chunk.ok() && !chunk.value())
        body.reset();
    co_return chunk;
}

asio::awaitable<NetStatus>
Response::for_each_chunk(std::function<bool(std::string_view)> consumer) {
    for (;;) {
        VELOR_NET_CO_TRY(auto chunk, co_await next_chunk());
        if (!chunk)
            co_return Done{};
        // A consumer returning false drops the rest of the body and still counts as success.
        if (!consumer(*chunk)) {
            body.reset();
            co_return Done{};
        }
    }
}

asio::awaitable<NetResult<std::string>> Response::read_all(std::size_t max_bytes) {
    std::string all;
    for (;;) {
        VELOR_NET_CO_TRY(auto chunk, co_await next_chunk());
        if (!chunk)
            co_return all;
        // Checked before appending: with a 4096 limit, 4000 bytes held and a 200-byte chunk, the
        // total of 4200 fails and the body is dropped.
        if (all.size() + chunk->size() > max_bytes) {
            body.reset();
            co_return NetError(FailureKind::connection,
                               fmt::format("response body larger than {} bytes", max_bytes));
        }
        if (all.empty())
            all = std::move(*chunk);
        else
            all += *chunk;
    }
}

// A non-2xx status becomes a status error carrying up to 512 bytes of the body.
asio::awaitable<NetResult<Response>> require_success(Response response) {
    if (response.status >= 200 && response.status <= 299)
        co_return std::move(response);
    // A body longer than 4096 bytes, or one that fails to read, leaves the excerpt empty.
    auto body = co_await response.read_all(4096);
    std::string excerpt = body.ok() ? body.value() : std::string();
    co_return NetError(FailureKind::status,
                       fmt::format("{} answered status {}{}{}", response.url, response.status,
                                   excerpt.empty() ? "" : ": ", excerpt.substr(0, 512)),
                       response.status);
}

} // namespace velor::net
