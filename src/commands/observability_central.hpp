// Where the metrics and observability commands meet the cluster's store settings: whether a
// central log or metrics store is set, the endpoint of the central metrics store, whether a log
// store runs in the cluster, and clearing the cluster's log-store state after a stack change.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "monitoring/prometheus.hpp"

namespace velor::commands {

class CallContext;

struct CentralStoresView {
    bool has_logs = false;
    std::optional<nlohmann::json> metrics; // the central metrics store's record
};

// The cluster's saved store settings, read afresh.
boost::asio::awaitable<Result<CentralStoresView>> central_stores_of(CallContext& context,
                                                                    const std::string& cluster_id);

// The central metrics store of the saved settings as an endpoint; not_found "No central metrics
// store is set for this cluster." without one.
boost::asio::awaitable<Result<monitoring::PromEndpoint>>
central_endpoint(CallContext& context, const kube::ConnectedClient& connected,
                 const std::string& cluster_id);

// Whether a Loki, Elasticsearch or OpenSearch service runs in the cluster (listed afresh).
boost::asio::awaitable<bool> logs_found_in_cluster(CallContext& context,
                                                   const kube::ConnectedClient& connected,
                                                   const std::string& cluster_id);

// After a stack change: the cluster's entries of the log-store state are cleared.
void forget_cluster_log_state(CallContext& context, const std::string& cluster_id);

} // namespace velor::commands
