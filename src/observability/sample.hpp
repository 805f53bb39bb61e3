// The size of a cluster (nodes, live pods, their containers) and, when asked, its log rate:
// the container log bytes each node's kubelet reports, read twice a wait apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "observability/presets.hpp"
#include "runtime/clock.hpp"

namespace velor::clusters {
class ClusterRegistry;
}
namespace velor::kubeconfig {
class KubeconfigStore;
}
namespace velor::kube {
class ClusterRuntime;
}

namespace velor::observability {

inline constexpr std::uint32_t longest_measure_s = 120;
inline constexpr std::size_t nodes_read_per_pass = 30;

struct ClusterSample {
    kube::ConnectedClient connected;
    ClusterSize size;
};

boost::asio::awaitable<Result<ClusterSample>>
sample_cluster_size(kube::ClusterRuntime& runtime, const clusters::ClusterRegistry& registry,
                    const kubeconfig::KubeconfigStore& store, const std::string& cluster_id,
                    std::uint32_t measure, runtime::Clock& clock);

// The sum of the containers' logs.usedBytes of a kubelet summary (0 when it has no pods).
std::uint64_t summary_log_bytes(const nlohmann::json& summary);

// The node's container log bytes; nothing when the node cannot be read within 15 s.
boost::asio::awaitable<std::optional<std::uint64_t>>
read_node_log_bytes(const kube::KubeClient& client, const std::string& node,
                    runtime::Clock& clock);

} // namespace velor::observability
