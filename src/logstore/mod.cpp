/*
 * Turns a stored target string into an endpoint a store reader can ask. resolve_log_store
 * dispatches on "central" or the "found:" prefix. Central stores get a client built from the
 * cluster's settings. Discovered stores go either through the API server's service proxy or
 * through a port forward kept in the shared LogStores state. Forwards are keyed by cluster id,
 * namespace, service and port, so an existing forward is reused instead of opening another.
 */
#include "logstore/mod.hpp"

#include "kube/portforward.hpp"
#include "logstore/discovery.hpp"

namespace velor::logstore {

namespace {

using boost::asio::awaitable;

AppError not_a_store() {
    return AppError::make(ErrorCode::invalid_input, "This is not a log store of the cluster.");
}

// A Prometheus kind is refused by log_store_kind before any client is built. The endpoint keeps
// the configured cluster label, so reads can be narrowed to this cluster. Its forwarded service is
// left empty.
awaitable<Result<LogStoreEndpoint>> resolve_central(const kube::KubeClient& client,
                                                    const ClusterStores& settings) {
    if (!settings.logs)
        co_return AppError::make(ErrorCode::not_found,
                                 "No central log store is set for this cluster.");
    const auto& central = *settings.logs;
    VELOR_CO_TRY(auto kind, log_store_kind(central.kind));
    VELOR_CO_TRY(auto store_client,
                 co_await build_store_client(&client, store_display_name(kind), central.url,
                                             central.options, central.use_proxy));
    co_return LogStoreEndpoint(DirectEndpoint{central.cluster_label, central.options.index,
                                              std::nullopt, std::move(store_client), kind});
}

// The local port of the key's forward: reused, or opened now.
awaitable<Result<std::uint16_t>> forward_port(LogStores& stores, const ForwardKey& key,
                                              const kube::KubeClient& client,
                                              boost::asio::any_io_executor executor) {
    // An existing forward for the key answers at once. Otherwise the Service is resolved to a pod
    // target before anything local is opened.
    if (auto port = stores.reuse_forward(key))
        co_return *port;
    auto target = co_await kube::resolve_service_target(client, key.namespace_, key.service, key.port);
    if (!target.ok()) {
        auto error = std::move(target).error();
        co_return std::move(error).with_hint(
            "Velor reaches the store through a port forward to one of its ready pods.");
    }
    auto listener = kube::open_local_listener(executor, 0);
    if (!listener.ok())
        co_return AppError::make(ErrorCode::io, io_message)
            .with_detail(listener.error().detail().value_or(""));
    boost::system::error_code ec;
    auto local = (*listener)->local_endpoint(ec);
    if (ec)
        co_return from_io_error_internal(ec);
    // The accept loop runs as its own task, holding copies of the listener, client, namespace, pod
    // and port. The state's add_or_join_forward gives back the port to use.
    auto task = runtime::Task::spawn(
        executor, [listener = *listener, client, ns = key.namespace_, pod = target->pod,
                   port = target->port]() {
            return kube::forward_accept_loop(listener, client, ns, pod, port);
        });
    co_return stores.add_or_join_forward(
        key, StoreForward{stores.clock().now(), std::move(task), *listener, local.port()});
}

awaitable<Result<LogStoreEndpoint>> resolve_found(LogStores& stores, const std::string& cluster_id,
                                                  const kube::KubeClient& client,
                                                  const ClusterStores& settings,
                                                  std::string_view key,
                                                  boost::asio::any_io_executor executor) {
    // The discovered list is tried first with the flag false. Only when the key is missing is it
    // tried once more with the flag true. A store absent from both lists is not_a_store.
    VELOR_CO_TRY(auto listed, co_await discover_log_stores(stores, cluster_id, client, false));
    auto found = find_discovered_store(std::move(listed), key);
    if (!found) {
        VELOR_CO_TRY(auto fresh, co_await discover_log_stores(stores, cluster_id, client, true));
        found = find_discovered_store(std::move(fresh), key);
        if (!found)
            co_return not_a_store();
    }
    StoreOptions options;
    if (auto it = settings.found.find(std::string(key)); it != settings.found.end())
        options = it->second;
    // A Loki with default options takes the service proxy route. Any other kind, or a Loki with
    // non-default options, gets a forward and its own client.
    if (found->kind == LogStoreKind::loki && options.is_default())
        co_return LogStoreEndpoint(found_store_endpoint(*found));
    ForwardKey forward{cluster_id, found->namespace_, found->name, found->port};
    VELOR_CO_TRY(auto local_port, co_await forward_port(stores, forward, client, executor));
    auto address = std::string(found->https ? "https" : "http") + "://" + found->name + "." +
                   found->namespace_ + ".svc:" + std::to_string(local_port);
    const PinnedAddress pinned{"127.0.0.1", local_port};
    VELOR_CO_TRY(auto store_client,
                 co_await build_store_client(&client, store_display_name(found->kind), address,
                                             options, false, pinned));
    co_return LogStoreEndpoint(DirectEndpoint{
        std::nullopt, options.index, ForwardedService{found->namespace_, found->name, found->port},
        std::move(store_client), found->kind});
}

} // namespace

ProxiedEndpoint found_store_endpoint(const FoundStore& store) {
    return {store.namespace_, store.name, store.port, store.https, store.kind};
}

LogStoreKind endpoint_kind(const LogStoreEndpoint& endpoint) {
    return std::visit([](const auto& e) { return e.kind; }, endpoint);
}

awaitable<Result<LogStoreEndpoint>> resolve_log_store(LogStores& stores,
                                                      const std::string& cluster_id,
                                                      const kube::KubeClient& client,
                                                      const ClusterStores& settings,
                                                      const std::string& target,
                                                      boost::asio::any_io_executor executor) {
    if (target == "central")
        co_return co_await resolve_central(client, settings);
    // For found:logging/loki, the key passed on is logging/loki.
    constexpr std::string_view found_prefix = "found:";
    if (target.starts_with(found_prefix))
        co_return co_await resolve_found(stores, cluster_id, client, settings,
                                         std::string_view(target).substr(found_prefix.size()),
                                         std::move(executor));
    co_return not_a_store();
}

} // namespace velor::logstore
