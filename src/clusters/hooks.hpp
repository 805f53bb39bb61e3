// What the cluster commands need of subsystems built on top of the registry: connecting and
// probing a cluster, the node-shell pods, and forgetting a removed or disconnected cluster.
// Each subsystem fills its slots when it is set up; a slot left empty means the subsystem keeps
// nothing for a cluster (forget steps are skipped) or cannot be reached (connection commands
// fail clearly). One set of hooks belongs to each application.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clusters/health.hpp"
#include "error.hpp"
#include "runtime/clock.hpp"

namespace velor {
class App;
class AuditLog;
namespace kube {
class ClusterRuntime;
class KubeClient;
class SavedForwards;
class ScaleMemory;
} // namespace kube
namespace kubeconfig {
class KubeconfigStore;
struct UsableContext;
} // namespace kubeconfig
namespace logstore {
class LogStores;
class StoreSettings;
} // namespace logstore
namespace health {
class HealthSettings;
}
} // namespace velor

namespace velor::clusters {

class ClusterRegistry;

// A node-shell pod recorded for a cluster.
struct NodeShellPod {
    std::string cluster_id;
    std::string pod;
    // The client the pod was created with; when empty the cluster's pooled client is taken.
    std::shared_ptr<const kube::KubeClient> client;
};

// The states through which a pooled client is reached.
struct ClusterAccessStates {
    kube::ClusterRuntime& runtime;
    const ClusterRegistry& registry;
    const kubeconfig::KubeconfigStore& store;
};

// The probe of a client already taken from a pool.
using PooledProbe = std::function<boost::asio::awaitable<Result<ClusterHealth>>()>;

struct ClusterAccessHooks {
    // connect_cluster (read time-out 15 s, HTTP/2 allowed, no pool) and probe_cluster.
    std::function<boost::asio::awaitable<Result<ClusterHealth>>(kubeconfig::UsableContext)>
        test_context;
    // client_for_cluster of the standard pool; gives the probe bound to that client.
    std::function<boost::asio::awaitable<Result<PooledProbe>>(ClusterAccessStates, std::string id)>
        pooled_probe;
    // cluster_session_ids on the node-shell table: takes the cluster's entries out.
    std::function<std::vector<NodeShellPod>(kube::ClusterRuntime&, const std::string& id)>
        take_node_shells;
    // remove_node_shell_pods: deletes the pods, logging each outcome; never fails.
    std::function<boost::asio::awaitable<void>(std::vector<NodeShellPod>, ClusterAccessStates)>
        remove_node_shell_pods;
};

// The forget steps, run by the removal in this order; the disconnect runs the first two.
struct ForgetHooks {
    // Clients, discovery, watches, lists, windows and sessions; cannot fail.
    std::function<void(kube::ClusterRuntime&, const std::string& id)> forget_cluster;
    // Log stores found and port forwards to in-cluster stores; cannot fail.
    std::function<void(logstore::LogStores&, const std::string& id)> forget_log_state;
    // The cluster's accepted findings in health.json (written only when one was removed).
    std::function<Status(health::HealthSettings&, const std::string& id)> forget_accepted;
    // The cluster's cached trend points.
    std::function<void(health::HealthSettings&, const std::string& id)> forget_trend_cache;
    // The cluster's trend file (a missing file is no failure).
    std::function<Status(health::HealthSettings&, const std::string& id)> forget_trend_file;
    // The cluster's entry in stores.json (its settings saved as empty).
    std::function<Status(logstore::StoreSettings&, const std::string& id)> clear_store_settings;
    // The cluster's remembered port forwards.
    std::function<Status(kube::SavedForwards&, const std::string& id)> forget_saved_forwards;
    // The cluster's remembered replica counts.
    std::function<Status(kube::ScaleMemory&, const std::string& id)> forget_scale_memory;
};

class ClusterHooks {
public:
    ClusterAccessHooks access;
    ForgetHooks forget;
    // The bound of a connection test and of a health probe, and the clock it runs on.
    runtime::Duration probe_deadline = std::chrono::seconds(25);
    runtime::Clock* clock = nullptr; // the system clock when null
};

// The application's hooks (made empty on first use). Slots are set at start-up, before the
// first command runs.
ClusterHooks& cluster_hooks(App& app);

} // namespace velor::clusters
