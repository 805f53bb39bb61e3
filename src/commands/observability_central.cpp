// The store settings side is not wired yet: every cluster reads as having no central store
// and no log store found in the cluster, and there is no log-store state to clear.
#include "commands/observability_central.hpp"

#include "commands/context.hpp"

namespace velor::commands {

namespace {

AppError no_central_store() {
    return AppError::make(ErrorCode::not_found, "No central metrics store is set for this cluster.");
}

} // namespace

boost::asio::awaitable<Result<CentralStoresView>> central_stores_of(CallContext&,
                                                                    const std::string&) {
    co_return CentralStoresView{};
}

boost::asio::awaitable<Result<monitoring::PromEndpoint>>
central_endpoint(CallContext& context, const kube::ConnectedClient&, const std::string& cluster_id) {
    VELOR_CO_TRY(auto stores, co_await central_stores_of(context, cluster_id));
    if (!stores.metrics)
        co_return no_central_store();
    co_return no_central_store();
}

boost::asio::awaitable<bool> logs_found_in_cluster(CallContext&, const kube::ConnectedClient&,
                                                   const std::string&) {
    co_return false;
}

void forget_cluster_log_state(CallContext&, const std::string&) {}

} // namespace velor::commands
