/*
 * Fills three of the registry's hooks. One is a connection test for a context being imported, made
 * outside every pool. One is a probe that reuses a pooled client for a registered cluster. The
 * last forgets a cluster across the runtime. install_registry_hooks only assigns these function
 * objects and does no work itself.
 */
#include "kube/registry_hooks.hpp"

#include <memory>

#include "clusters/hooks.hpp"
#include "kube/connect.hpp"
#include "kube/pool.hpp"
#include "kube/probe.hpp"
#include "kube/runtime.hpp"
#include "kubeconfig/inspect.hpp"

namespace velor::kube {

namespace {

using clusters::ClusterAccessStates;
using clusters::PooledProbe;

// A context under test is connected on its own, outside every pool.
constexpr std::chrono::seconds test_read_timeout{15};

boost::asio::awaitable<Result<ClusterHealth>> test_context(kubeconfig::UsableContext context) {
    auto client =
        co_await connect_cluster(context.kubeconfig, test_read_timeout, context.summary.name, true);
    if (!client.ok())
        co_return std::move(client).error();
    // The summary moves into a shared const pointer because probe_cluster later reads the TLS,
    // Rancher and proxy facts through connected.context.
    ConnectedClient connected{
        std::move(client).value(),
        std::make_shared<const kubeconfig::ContextSummary>(std::move(context.summary))};
    co_return co_await probe_cluster(connected);
}

boost::asio::awaitable<Result<PooledProbe>> pooled_probe(ClusterAccessStates states,
                                                         std::string id) {
    auto connected = co_await client_for_cluster(states.runtime, states.registry, states.store, id);
    if (!connected.ok())
        co_return std::move(connected).error();
    // The client is captured by shared pointer, so every call of the returned probe reuses one
    // connection that lives as long as the probe.
    auto client = std::make_shared<ConnectedClient>(std::move(connected).value());
    co_return PooledProbe([client]() { return probe_cluster(*client); });
}

} // namespace

void install_registry_hooks(clusters::ClusterHooks& hooks) {
    hooks.access.test_context = test_context;
    hooks.access.pooled_probe = pooled_probe;
    hooks.forget.forget_cluster = [](ClusterRuntime& runtime, const std::string& id) {
        forget_cluster(runtime, id);
    };
}

} // namespace velor::kube
