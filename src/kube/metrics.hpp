// Node and pod usage from the resource metrics API (metrics.k8s.io/v1beta1): CPU in millicores
// and memory in bytes per node and per pod. A cluster without that API has no metrics, which
// is not a failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "kube/window/records.hpp"

namespace velor::kube {

using window::Usage;

struct ClusterUsage {
    bool available = false;
    std::vector<Usage> nodes;
    std::vector<Usage> pods;
};

inline constexpr std::size_t metrics_page_size = 500;

// Every object of one collection, page by page with the continue token; the client's raw
// failure of any page ends the listing.
boost::asio::awaitable<KubeResult<std::vector<nlohmann::json>>>
list_all_pages(const KubeClient& client, const std::string& path);

// Node metrics, then pod metrics of each namespace in turn (all namespaces for an empty list;
// names already validated). 404 or 503 on the node metrics: not available; 403 leaves a
// listing out; other failures are classified.
boost::asio::awaitable<Result<ClusterUsage>> list_usage(const KubeClient& client,
                                                        const std::vector<std::string>& namespaces);

// Millicores and bytes of one usage value; unreadable figures count as 0.
std::pair<double, double> parse_cpu_memory(const nlohmann::json* usage);

// {"namespace","name","cpuMillis","memoryBytes"}.
void write_usage(std::string& out, const Usage& usage);
// {"available","pods","nodes"} as compact JSON.
std::string write_cluster_usage(const ClusterUsage& usage);

} // namespace velor::kube
