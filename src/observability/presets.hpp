// The Helm releases of each stack (names, charts, repositories, pinned versions), the argument
// list that installs or upgrades one release, and the values file the program writes for it
// from the choices, the measured cluster size and the cluster's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observability/choices.hpp"

namespace velor::observability {

struct StackRelease {
    std::string_view name;
    std::string_view chart;
    std::string_view repo;
    std::string_view version;
};

// The size of a cluster as the values and the estimate use it.
struct ClusterSize {
    std::uint32_t nodes = 0;
    std::uint32_t pods = 0;
    std::uint32_t containers = 0;
    std::optional<double> log_bytes_per_sec;
};

// CPU request (millicores), memory request and limit (MiB) of one workload.
struct Resources {
    std::uint32_t cpu_m = 0;
    std::uint32_t memory_mi = 0;
    std::uint32_t limit_mi = 0;
};

inline constexpr Resources alertmanager_resources{20, 64, 128};
inline constexpr Resources operator_resources{50, 64, 256};
inline constexpr Resources kube_state_metrics_resources{50, 64, 256};
inline constexpr Resources node_exporter_resources{20, 32, 128};
inline constexpr Resources loki_gateway_resources{50, 32, 128};
inline constexpr Resources alloy_resources{50, 96, 384};

// Logs: velor-loki then velor-alloy; metrics: velor-prometheus.
std::vector<StackRelease> stack_releases(Stack stack);

// 5000 + 1500 per node + 40 per pod + 60 per container.
std::uint64_t estimated_series(const ClusterSize& size);
Resources prometheus_resources(std::uint64_t series);
// The measured rate, else 200 bytes a second per container (at least one).
double loki_log_rate(const ClusterSize& size);
Resources loki_resources(double bytes_per_sec);

// upgrade --install <name> <chart> --repo <repo> (or <oci repo>/<chart>) --version ...
std::vector<std::string> helm_install_args(const StackRelease& release,
                                           const SetupChoices& choices,
                                           std::string_view values_path);

// The header comment line and the YAML of the release's values, keys in byte order.
std::string release_values(const StackRelease& release, const SetupChoices& choices,
                           const ClusterSize& size, std::string_view cluster_name);

// The collector's configuration text for the cluster.
std::string alloy_config(std::string_view cluster_name);

} // namespace velor::observability
