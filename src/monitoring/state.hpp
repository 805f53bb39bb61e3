// The Prometheus services found per cluster, each list kept with the instant it was made; the
// table starts empty and an entry is replaced by every new listing of its cluster.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"

namespace velor::monitoring {

struct PrometheusService {
    std::string namespace_;
    std::string name;
    std::string port;
    std::string kind;
    bool operator==(const PrometheusService&) const = default;
};

// How long a listing answers cached lookups.
inline constexpr std::chrono::seconds discovery_max_age{120};
// The time limit of one Prometheus call.
inline constexpr std::chrono::seconds prometheus_call_limit{30};

class Monitoring {
public:
    explicit Monitoring(runtime::Clock& clock = runtime::system_clock()) : clock_(clock) {}
    Monitoring(const Monitoring&) = delete;
    Monitoring& operator=(const Monitoring&) = delete;

    runtime::Clock& clock() const { return clock_; }

    // The list of the cluster when it is younger than 120 s.
    std::optional<std::vector<PrometheusService>> fresh_list(const std::string& cluster_id) const {
        std::lock_guard lock(mutex_);
        auto it = lists_.find(cluster_id);
        if (it == lists_.end())
            return std::nullopt;
        auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - it->second.first);
        if (age >= discovery_max_age)
            return std::nullopt;
        return it->second.second;
    }
    void store(const std::string& cluster_id, std::vector<PrometheusService> list) {
        std::lock_guard lock(mutex_);
        lists_[cluster_id] = {clock_.now(), std::move(list)};
    }

    // Tests shorten the limit to see a Prometheus that never answers time out.
    std::chrono::milliseconds call_limit() const {
        std::lock_guard lock(mutex_);
        return call_limit_;
    }
    void set_call_limit(std::chrono::milliseconds limit) {
        std::lock_guard lock(mutex_);
        call_limit_ = limit;
    }

private:
    runtime::Clock& clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::pair<runtime::Instant, std::vector<PrometheusService>>>
        lists_;
    std::chrono::milliseconds call_limit_ = prometheus_call_limit;
};

} // namespace velor::monitoring
