// The request and response of the one HTTP API over HTTP/1.1 and HTTP/2.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/net_error.hpp"

namespace velor::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// The parts of an http(s) or ws(s) address that a connection needs.
struct UrlParts {
    std::string scheme; // lower case
    std::string host;   // without brackets
    std::uint16_t port = 0;
    std::string target; // path and query, at least "/"
    bool secure = false;
    std::string host_header() const; // host[:port], the port only when not the default
    std::string origin() const;      // scheme://host:port
};
NetResult<UrlParts> parse_http_url(std::string_view url);

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Bounds this request from connecting to the last body byte, instead of the client's.
    std::optional<std::chrono::milliseconds> total_timeout;
};

// A response body that arrives in chunks. `next` gives the next chunk, nullopt at the end.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual boost::asio::awaitable<NetResult<std::optional<std::string>>> next() = 0;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string protocol; // "h2" or "http/1.1"
    std::string url;      // the address that answered (after redirects)
    std::unique_ptr<BodySource> body;

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    std::optional<std::uint64_t> content_length() const;

    // The next chunk of the body, nullopt once it is complete.
    boost::asio::awaitable<NetResult<std::optional<std::string>>> next_chunk();
    // Hands every chunk to `consumer` as it arrives; a false return stops reading.
    boost::asio::awaitable<NetStatus>
    for_each_chunk(std::function<bool(std::string_view)> consumer);
    // The whole body; fails when it grows beyond `max_bytes`.
    boost::asio::awaitable<NetResult<std::string>> read_all(std::size_t max_bytes = 64 << 20);
};

// Answers of a status outside 200..299 as a NetError of kind status, with the start of the
// body in the text.
boost::asio::awaitable<NetResult<Response>> require_success(Response response);

} // namespace velor::net
