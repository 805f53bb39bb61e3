/*
 * Gives the metrics and observability commands a cluster's saved central stores, an endpoint for
 * its central metrics store, a check for log stores running in the cluster, and a way to clear the
 * cluster's log-store state. central_store_endpoint builds one store client through the cluster's
 * connection and shares it with every request the endpoint sends, with central_call doing each
 * send. central_endpoint chains the settings read and the endpoint build, and fails with not_found
 * when no metrics store is saved.
 */
#include "commands/observability_central.hpp"

#include <memory>

#include "commands/context.hpp"
#include "logstore/discovery.hpp"
#include "logstore/http.hpp"
#include "logstore/settings.hpp"
#include "logstore/state.hpp"
#include "monitoring/state.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;

// The client arrives as a shared_ptr by value, so it stays alive for the whole request even if the
// endpoint that made the call is gone.
awaitable<Result<nlohmann::json>> central_call(std::shared_ptr<const logstore::StoreClient> client,
                                               std::string path, monitoring::QueryPairs pairs,
                                               std::chrono::milliseconds limit) {
    co_return co_await logstore::send_store_request(logstore::store_url(*client, path, pairs),
                                                    limit, *client);
}

} // namespace

AppError no_central_metrics_store() {
    return AppError::make(ErrorCode::not_found, "No central metrics store is set for this cluster.");
}

awaitable<Result<logstore::ClusterStores>> central_stores_of(CallContext& context,
                                                             const std::string& cluster_id) {
    auto& settings = context.state<logstore::StoreSettings>();
    // The job captures by reference; settings and cluster_id outlive it because this coroutine
    // waits for the job to finish.
    co_return co_await context.blocking(
        [&] { return logstore::read_cluster_stores(settings, cluster_id); });
}

awaitable<Result<monitoring::PromEndpoint>>
central_store_endpoint(CallContext& context, const kube::ConnectedClient& connected,
                       const logstore::CentralStore& store, bool with_label) {
    VELOR_CO_TRY(auto client,
                 co_await logstore::build_store_client(&connected.client, "Prometheus", store.url,
                                                       store.options, store.use_proxy));
    // Shared, so that every copy of the send function uses one client.
    auto shared = std::make_shared<const logstore::StoreClient>(std::move(client));
    monitoring::CentralEndpoint central;
    central.send = [shared](std::string path, monitoring::QueryPairs pairs,
                            std::chrono::milliseconds limit) {
        return central_call(shared, std::move(path), std::move(pairs), limit);
    };
    // The label is set only when the caller asks for it and the store has one saved; otherwise
    // queries go out unlabelled.
    if (with_label && store.cluster_label)
        central.label = monitoring::ClusterLabel{store.cluster_label->name, store.cluster_label->value};
    // Starts with no clock and the default call limit; both are replaced when the app has
    // Monitoring state.
    monitoring::PromEndpoint endpoint{std::move(central), nullptr, monitoring::prometheus_call_limit};
    if (auto monitoring = context.app().state<monitoring::Monitoring>()) {
        endpoint.clock = &monitoring->clock();
        endpoint.limit = monitoring->call_limit();
    }
    co_return endpoint;
}

awaitable<Result<monitoring::PromEndpoint>>
central_endpoint(CallContext& context, const kube::ConnectedClient& connected,
                 const std::string& cluster_id) {
    VELOR_CO_TRY(auto stores, co_await central_stores_of(context, cluster_id));
    if (!stores.metrics)
        co_return no_central_metrics_store();
    // The saved store is always used with its cluster label.
    co_return co_await central_store_endpoint(context, connected, *stores.metrics, true);
}

awaitable<bool> logs_found_in_cluster(CallContext& context, const kube::ConnectedClient& connected,
                                      const std::string& cluster_id) {
    auto found = co_await logstore::discover_log_stores(context.state<logstore::LogStores>(),
                                                        cluster_id, connected.client, true);
    // A failed discovery gives false, the same as a discovery that finds no stores.
    co_return found.ok() && !found->empty();
}

void forget_cluster_log_state(CallContext& context, const std::string& cluster_id) {
    logstore::forget_cluster_log_state(context.state<logstore::LogStores>(), cluster_id);
}

} // namespace velor::commands
