// Removing a registered cluster together with everything other parts of the program keep for
// it, and disconnecting one that stays registered.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clusters/hooks.hpp"
#include "clusters/record.hpp"
#include "error.hpp"

namespace velor::clusters {

struct RemovalStates {
    kube::ClusterRuntime& runtime;
    const ClusterRegistry& registry;
    const kubeconfig::KubeconfigStore& store;
    kube::ScaleMemory& memory;
    logstore::LogStores& log_stores;
    logstore::StoreSettings& store_settings;
    health::HealthSettings& health;
    kube::SavedForwards& forwards;
};

struct Removal {
    std::optional<ClusterRecord> removed; // the record taken out of clusters.json
    Status outcome;                       // the command's result
};

// In this order: the node-shell pods (while the cluster is still registered), the record and
// its stored file (under the registry lock), then the forget steps: runtime, log stores,
// accepted findings, trend cache, trend file, store settings, port forwards, replica counts.
// A failed deletion of the stored file does not stop the forget steps; it is the result.
boost::asio::awaitable<Removal> remove_cluster(const ClusterHooks& hooks, RemovalStates states,
                                               std::string id);

// Drops the live state (runtime, log stores) of a registered cluster; nothing on disk changes.
Status disconnect_cluster(const ClusterHooks& hooks, const ClusterRegistry& registry,
                          kube::ClusterRuntime& runtime, logstore::LogStores& log_stores,
                          const std::string& id);

// The node-shell pods of the cluster taken out of the runtime's table and deleted; a no-op
// without cluster access.
boost::asio::awaitable<void> remove_node_shells(const ClusterHooks& hooks,
                                                ClusterAccessStates states, const std::string& id);

} // namespace velor::clusters
