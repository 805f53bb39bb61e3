// The alerts one Prometheus knows: read into plain records, firing first, the most severe
// first, then by name; for a central store with a cluster label only this cluster's alerts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "monitoring/prometheus.hpp"

namespace velor::monitoring {

struct PromAlert {
    std::string name;
    std::string state;
    std::string severity;
    std::string summary;
    std::string description;
    std::map<std::string, std::string> labels;
    std::optional<std::string> active_at;
    std::optional<std::string> value;
};

PromAlert read_alert(const nlohmann::json& alert);
// Whether `a` comes before `b`: firing first, then severity rank, then name.
bool alert_order(const PromAlert& a, const PromAlert& b);
// The alerts of the answer's data.alerts, ordered, filtered by the cluster label.
std::vector<PromAlert> alerts_of_answer(const nlohmann::json& answer,
                                        const std::optional<ClusterLabel>& label);

boost::asio::awaitable<Result<std::vector<PromAlert>>> fetch_alerts(const PromEndpoint& endpoint);

std::string write_alerts(const std::vector<PromAlert>& alerts);

} // namespace velor::monitoring
