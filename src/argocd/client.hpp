// The one road from the program to an Argo CD server: the client of an instance (its base
// address, its HTTP client and its bearer token), shared through the cache of the ArgoCd state;
// request addresses; the request step with its status and transport tables; size-capped
// answers; JSON requests; the application reference check.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "argocd/store.hpp"
#include "error.hpp"
#include "net/http_client.hpp"

namespace velor::argocd {

inline constexpr std::string_view user_agent = "Velor/1.9.0";
inline constexpr std::chrono::seconds connect_timeout{10};
inline constexpr std::chrono::seconds json_time_limit{30};
inline constexpr std::size_t json_answer_cap = 33'554'432;
inline constexpr std::size_t error_answer_cap = 65'536;

struct ArgoClient {
    boost::urls::url base;
    net::HttpClient http;
    std::optional<std::string> token; // absent only for a password sign-in
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
using Segments = std::vector<std::string>;

// The segments of a path. Request calls inside co_await build their lists with this: the
// compiler cannot keep a braced list alive across a suspension.
template <class... Parts> Segments segments(Parts&&... parts) {
    Segments out;
    (out.emplace_back(std::forward<Parts>(parts)), ...);
    return out;
}

// The client for an instance and an optional token; builds no connection.
Result<ArgoClient> build_argo_client(const ArgoInstance& instance,
                                     std::optional<std::string> token);

// The cached client of the instance for the current app-wide proxy, built from argocd.json and
// the stored token on a miss. Blocking (file and credential store): run it on the blocking pool.
Result<ArgoClientPtr> argo_client_for(ArgoCd& argo, const std::string& id);

// The base address with the segments appended (each percent-encoded as one segment; "." and
// ".." skipped) and the pairs form-encoded into the query.
std::string argo_url(const boost::urls::url& base, const Segments& segments,
                     const QueryPairs& query = {});

// Sends one request with the bearer token; a status outside 2xx becomes its AppError.
boost::asio::awaitable<Result<net::Response>>
send_argo_request(const ArgoClient& client, std::string method, std::string url,
                  std::optional<std::chrono::milliseconds> limit,
                  std::optional<std::string> json_body = std::nullopt);

// The whole answer, refused beyond `cap` bytes.
boost::asio::awaitable<Result<std::string>> read_argo_body(net::Response& response,
                                                           std::size_t cap);

AppError map_argo_transport_error(const net::NetError& error);
AppError check_argo_status(int status, std::string detail);
AppError argo_decode_error(std::string detail);
AppError argo_answer_too_large(std::size_t cap);

// Parses an answer as one JSON value, or argo_decode_error.
Result<nlohmann::json> parse_argo_json(std::string_view text);

// A JSON request: 30 s, 32 MiB, the answer parsed.
boost::asio::awaitable<Result<nlohmann::json>>
argo_json_request(const ArgoClient& client, std::string method, Segments segments,
                  QueryPairs query = {}, std::optional<nlohmann::json> body = std::nullopt);

// The elements of the value's "items" array; empty for anything else.
const nlohmann::json& argo_items(const nlohmann::json& value);

// Namespace and name shaped like DNS subdomain names, else "Not a valid application name.".
Status check_app_ref(std::string_view namespace_, std::string_view name);

} // namespace velor::argocd
