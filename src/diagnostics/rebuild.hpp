// One rebuild of an engine's state: a snapshot of the caches, the restart history, the eleven
// rules, ordering and de-duplication, readiness, the health report with the spec rules, the
// scoring and the trend. Per-object work is remembered by object identity (cached objects are
// immutable; a change is a new object), so a rebuild costs what changed, not the cluster.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "diagnostics/records.hpp"
#include "diagnostics/rules.hpp"
#include "diagnostics/scoring.hpp"
#include "diagnostics/snapshot.hpp"
#include "health/settings.hpp"
#include "kube/typed_cache.hpp"

namespace velor::diagnostics {

// The stream numbers of the engine.
enum Stream : std::size_t {
    pod_stream = 0,
    node_stream = 1,
    event_stream = 2,
    job_stream = 3,
    pvc_stream = 4,
    deployment_stream = 5,
    statefulset_stream = 6,
    daemonset_stream = 7,
    cronjob_stream = 8,
    service_stream = 9,
    endpointslice_stream = 10,
    pdb_stream = 11,
    configmap_stream = 12,
    secret_stream = 13,
    serviceaccount_stream = 14,
    tls_stream = 15,
};
inline constexpr std::size_t cached_streams = 15;

using Reader = kube::StoreReader<kube::WatchedObject>;

// What a rebuild reads of the engine.
struct EngineView {
    std::vector<Reader> caches; // streams 0 to 14, in stream order
    std::array<bool, cached_streams> stream_ready{};
    std::array<std::optional<AppError>, cached_streams + 1> stream_errors;
    bool tls_ready = false;
    std::map<std::string, TlsSummary> tls_secrets; // by Secret uid
    std::vector<PvcUsage> pvc_usage;
    health::HealthPrefs prefs = health::default_health_prefs();
    std::vector<health::Acceptance> acceptances;
    bool with_health = false;
    // Raised whenever the ConfigMap, Secret or ServiceAccount caches change.
    std::uint64_t refs_version = 0;
};

// The categories a stream's error leaves unchecked.
CategorySet unchecked_by(std::size_t stream);

// Sorts by severity, namespace (none first), name and rule (stable), then drops repeated ids.
void order_findings(Findings& findings);

class Rebuilder {
public:
    Rebuilder(std::string cluster_id, std::shared_ptr<health::HealthSettings> health);

    // The new state, or none when it equals the last one published.
    std::optional<DiagnosticsState> rebuild(const EngineView& view, common::UtcTime now);

    const RestartHistory& restart_history() const { return *history_; }

private:
    struct PodMemo {
        Object object;
        bool candidate = false;
        std::int32_t restarts = 0;
    };
    struct SpecMemo {
        Object object;
        Findings findings;
    };

    Objects pods_for_rules(const Objects& pods, std::int64_t now);
    Findings spec_findings(const EngineSnapshot& snapshot, const WorkloadSnapshot& workloads,
                           const EngineView& view);

    std::string cluster_id_;
    std::shared_ptr<health::HealthSettings> health_;
    std::shared_ptr<RestartHistory> history_ = std::make_shared<RestartHistory>();
    std::unordered_map<const kube::WatchedObject*, PodMemo> pods_;
    std::unordered_map<const kube::WatchedObject*, SpecMemo> specs_;
    std::vector<std::string> spec_registries_;
    std::uint64_t spec_refs_version_ = 0;
    std::optional<DiagnosticsState> last_;
};

} // namespace velor::diagnostics
