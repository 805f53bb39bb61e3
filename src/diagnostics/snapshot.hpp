// The engine's view of a cluster as its rules read it: handles of the cached objects (never
// copies), the restart samples, the volume usage and the TLS certificate summaries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/rfc3339.hpp"
#include "kube/shared.hpp"

namespace velor::diagnostics {

using Object = std::shared_ptr<const kube::WatchedObject>;
using Objects = std::vector<Object>;

struct RestartSample {
    std::int64_t time = 0; // whole seconds
    std::int32_t restarts = 0;
};
using RestartHistory = std::unordered_map<std::string, std::vector<RestartSample>>;

struct PvcUsage {
    std::string namespace_;
    std::string name;
    std::uint64_t used_bytes = 0;
    std::uint64_t capacity_bytes = 0;
    bool operator==(const PvcUsage&) const = default;
};

struct TlsSummary {
    std::string namespace_;
    std::string name;
    std::string uid;
    std::string subject;
    std::int64_t not_after = 0; // whole seconds since the epoch
    bool operator==(const TlsSummary&) const = default;
};

struct EngineSnapshot {
    Objects pods;
    Objects nodes;
    Objects events; // Warning events of the last hour
    Objects jobs;
    Objects pvcs;
    std::vector<PvcUsage> pvc_usage;
    std::vector<TlsSummary> tls_secrets;
    std::shared_ptr<const RestartHistory> restart_history = std::make_shared<RestartHistory>();
    common::UtcTime now;
};

using KeySet = std::set<std::string, std::less<>>; // "namespace/name"

struct WorkloadSnapshot {
    Objects deployments;
    Objects statefulsets;
    Objects daemonsets;
    Objects cronjobs;
    Objects services;
    Objects endpoint_slices;
    Objects pdbs;
    std::optional<KeySet> configmap_keys;
    std::optional<KeySet> secret_keys;
    std::optional<KeySet> service_account_keys;
    bool endpoint_slices_listed = false;
};

} // namespace velor::diagnostics
