// Store resolution: a log-store target ("central" or "found:<namespace>/<service>") becomes an
// endpoint a reader can ask: the central store through its client, a Loki of the cluster through
// the API server's service proxy, or any other found store through a private port forward of
// the log-store state (127.0.0.1, a port the system picks) and a client pinned to it.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "logstore/http.hpp"
#include "logstore/records.hpp"
#include "logstore/state.hpp"

namespace velor::logstore {

inline constexpr std::string_view default_index_pattern =
    "logs-*,logstash-*,fluent-bit*,fluentbit*,filebeat-*,kubernetes*,vector-*";

// A Loki Service of the cluster, asked through the service proxy.
struct ProxiedEndpoint {
    std::string namespace_;
    std::string name;
    std::uint16_t port = 0;
    bool https = false;
    LogStoreKind kind = LogStoreKind::loki;
};

// The Service behind a private forward: with the cluster id, the forward's key.
struct ForwardedService {
    std::string namespace_;
    std::string name;
    std::uint16_t port = 0;
};

// A store asked over HTTP through its own client.
struct DirectEndpoint {
    std::optional<ClusterLabel> cluster_label; // central stores only
    std::optional<std::string> index;
    std::optional<ForwardedService> service; // reached through a forward
    StoreClient client;
    LogStoreKind kind = LogStoreKind::loki;
};

using LogStoreEndpoint = std::variant<ProxiedEndpoint, DirectEndpoint>;

ProxiedEndpoint found_store_endpoint(const FoundStore& store);
LogStoreKind endpoint_kind(const LogStoreEndpoint& endpoint);

// `executor` runs a new forward's accept task.
boost::asio::awaitable<Result<LogStoreEndpoint>>
resolve_log_store(LogStores& stores, const std::string& cluster_id, const kube::KubeClient& client,
                  const ClusterStores& settings, const std::string& target,
                  boost::asio::any_io_executor executor);

// The outcome unchanged; a timeout or connection failure of a forwarded store drops its forward.
template <class T>
Result<T> forget_forward_on_failure(LogStores& stores, const std::string& cluster_id,
                                    const LogStoreEndpoint& endpoint, Result<T> outcome) {
    if (!outcome.ok()) {
        auto code = outcome.error().code();
        const auto* direct = std::get_if<DirectEndpoint>(&endpoint);
        if (direct && direct->service && (code == ErrorCode::timeout || code == ErrorCode::connection))
            forget_store_forward(stores, {cluster_id, direct->service->namespace_,
                                          direct->service->name, direct->service->port});
    }
    return outcome;
}

} // namespace velor::logstore
