// Where the metrics and observability commands meet the cluster's store settings: the saved
// central stores, the endpoint of a central metrics store, whether a log store runs in the
// cluster, and clearing the cluster's log-store state after a stack change.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "logstore/records.hpp"
#include "monitoring/prometheus.hpp"

namespace velor::commands {

class CallContext;

// The cluster's saved store settings, read afresh (the command declares `settings`).
boost::asio::awaitable<Result<logstore::ClusterStores>>
central_stores_of(CallContext& context, const std::string& cluster_id);

// A central metrics store as an endpoint, its client built through the cluster's client;
// `with_label` keeps the store's cluster label for the queries.
boost::asio::awaitable<Result<monitoring::PromEndpoint>>
central_store_endpoint(CallContext& context, const kube::ConnectedClient& connected,
                       const logstore::CentralStore& store, bool with_label);

// The saved central metrics store as an endpoint; not_found "No central metrics store is set
// for this cluster." without one.
boost::asio::awaitable<Result<monitoring::PromEndpoint>>
central_endpoint(CallContext& context, const kube::ConnectedClient& connected,
                 const std::string& cluster_id);

AppError no_central_metrics_store();

// Whether a Loki, Elasticsearch or OpenSearch service runs in the cluster (listed afresh).
boost::asio::awaitable<bool> logs_found_in_cluster(CallContext& context,
                                                   const kube::ConnectedClient& connected,
                                                   const std::string& cluster_id);

// After a stack change: the cluster's entries of the log-store state are cleared.
void forget_cluster_log_state(CallContext& context, const std::string& cluster_id);

} // namespace velor::commands
