// Finding the Prometheus servers of a cluster among its Services, with the kind shown to the
// user, one known duplicate removed, sorted, and kept per cluster for two minutes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "monitoring/prometheus.hpp"
#include "monitoring/state.hpp"

namespace velor::monitoring {

struct ClassifiedService {
    PrometheusService service;
    int order = 4; // 0 Rancher Monitoring .. 4 Prometheus
};

// Nothing when the Service is not a Prometheus server.
std::optional<ClassifiedService> classify_prometheus_service(const nlohmann::json& service);

// The cluster's Prometheus services; without `fresh` a list younger than 120 s is reused.
boost::asio::awaitable<Result<std::vector<PrometheusService>>>
discover_prometheus(Monitoring& monitoring, const kube::KubeClient& client,
                    const std::string& cluster_id, bool fresh);

// Nothing when the reference names a Prometheus service of the cluster (the cached list first,
// then a fresh one); else invalid_input "This is not a Prometheus service of the cluster.".
boost::asio::awaitable<Status> check_prometheus_target(Monitoring& monitoring,
                                                       const kube::KubeClient& client,
                                                       const std::string& cluster_id,
                                                       const PromRef& ref);

} // namespace velor::monitoring
