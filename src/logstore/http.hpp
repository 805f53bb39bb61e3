// The one client builder and request path of every HTTP store Velor queries (central Loki,
// Elasticsearch, OpenSearch and Prometheus stores, and in-cluster stores behind a private port
// forward): proxy, trust, credentials read from a cluster Secret for each client, a 32 MiB cap
// on answers and errors worded with the store's name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "logstore/records.hpp"
#include "net/http_client.hpp"

namespace velor::logstore {

inline constexpr std::size_t max_store_answer_bytes = 33'554'432;
inline constexpr std::chrono::seconds store_connect_timeout{10};
inline constexpr std::string_view store_user_agent = "Velor/1.9.0";

// Where a forwarded store is really reached: 127.0.0.1 and the forward's local port.
struct PinnedAddress {
    std::string ip;
    std::uint16_t port = 0;
};

struct StoreClient {
    std::string url;                          // the base address, unchanged
    std::optional<std::string> authorization; // the whole Authorization value
    std::optional<std::string> tenant;        // sent as X-Scope-OrgID
    net::HttpClient client;
    std::string_view name; // "Loki", "Elasticsearch", "OpenSearch" or "Prometheus"

    StoreClient(std::string url_, std::optional<std::string> authorization_,
                std::optional<std::string> tenant_, net::HttpClient client_,
                std::string_view name_)
        : url(std::move(url_)), authorization(std::move(authorization_)),
          tenant(std::move(tenant_)), client(std::move(client_)), name(name_) {}
    StoreClient(const StoreClient&) = delete;
    StoreClient& operator=(const StoreClient&) = delete;
    StoreClient(StoreClient&&) = default;
    StoreClient& operator=(StoreClient&&) = default;
    ~StoreClient();
};

// Builds the client: reads the CA Secret and the credential Secret (each time; nothing is
// cached) through `cluster`, which may be null only when the options name no Secret.
boost::asio::awaitable<Result<StoreClient>>
build_store_client(const kube::KubeClient* cluster, std::string_view name, std::string address,
                   const StoreOptions& options, bool use_proxy,
                   std::optional<PinnedAddress> pinned = std::nullopt);

// One GET (no body) or POST of compact JSON; the answer's JSON value or the error named for
// the store, with the credential replaced by "[redacted]".
boost::asio::awaitable<Result<nlohmann::json>>
send_store_request(std::string url, std::chrono::milliseconds timeout, const StoreClient& client,
                   const std::optional<nlohmann::json>& body = std::nullopt);

// The trimmed text of one Secret key.
boost::asio::awaitable<Result<std::string>> read_auth_secret(const kube::KubeClient& cluster,
                                                             const SecretKeyRef& ref);

// The request address: the store's path without trailing "/", one "/", the relative path
// without leading "/", then the pairs form-encoded in order.
std::string store_url(const StoreClient& client, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query = {});
std::string store_url(std::string_view base, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query = {});

// The error of an answer status, the reason worked out from the body.
AppError store_status_error(std::string_view name, int status, std::string_view body,
                            const std::optional<std::string>& authorization);
// The error of a request that got no answer.
AppError store_transport_error(std::string_view name, const net::NetError& failure);

// Overwrites the text's bytes with zeros and empties it.
void wipe(std::string& text);

} // namespace velor::logstore
