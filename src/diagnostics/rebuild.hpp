// One rebuild of an engine's state: a snapshot of the caches, the restart history, the eleven
// rules, ordering and de-duplication, readiness, the health report with the spec rules, the
// scoring and the trend. The pods are followed through their cache's change journal, and
// per-object work is remembered by object identity (cached objects are immutable; a change is
// a new object), so a rebuild costs what changed and what is in trouble, not the cluster.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diagnostics/records.hpp"
#include "diagnostics/rules.hpp"
#include "diagnostics/scoring.hpp"
#include "diagnostics/snapshot.hpp"
#include "health/settings.hpp"
#include "kube/typed_cache.hpp"
#include "runtime/task.hpp"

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
    // The trend point is written through `token` (the engine's): once the engine's abort has
    // returned (its cluster removed, say), it writes none, so it cannot bring back a trend
    // file the removal deleted.
    Rebuilder(std::string cluster_id, std::shared_ptr<health::HealthSettings> health,
              runtime::AbortToken token = {});

    // The new state, or none when it equals the last one published.
    std::optional<DiagnosticsState> rebuild(const EngineView& view, common::UtcTime now);

    const RestartHistory& restart_history() const { return *history_; }

private:
    using Key = kube::ObjectKey;
    struct PodEntry {
        Object object;
        bool candidate = false; // some pod rule could report it
        std::int32_t restarts = 0;
        // The rules' findings of this pod alone, as judged at `judged_at` (whole seconds).
        std::optional<std::int64_t> judged_at;
        bool judged_moving = false;
        Findings findings;
    };
    struct ServiceMemo {
        Object object;
        std::optional<Findings> findings; // none: to be judged again
    };
    struct SpecMemo {
        Object object;
        Findings findings;
    };
    struct KeySetMemo {
        std::uint64_t generation = 0;
        std::optional<KeySet> keys;
    };
    // Everything a rebuild reads, to know when a rebuild has nothing new to read.
    struct Inputs {
        std::array<std::uint64_t, cached_streams> generations{};
        std::int64_t now = 0;
        std::array<bool, cached_streams> stream_ready{};
        std::array<std::optional<std::string>, cached_streams + 1> errors; // their messages
        bool tls_ready = false;
        std::map<std::string, TlsSummary> tls_secrets;
        std::vector<PvcUsage> pvc_usage;
        health::HealthPrefs prefs;
        std::vector<health::Acceptance> acceptances;
        bool with_health = false;
        std::uint64_t refs_version = 0;
        bool operator==(const Inputs&) const = default;
    };
    static Inputs inputs_of(const EngineView& view, common::UtcTime now);

    void follow_pods(const Reader& pods, const std::vector<std::string>& excluded);
    void add_pod(const Key& key, const Object& pod, const std::vector<std::string>& excluded);
    void remove_pod(const Key& key, const std::vector<std::string>& excluded);
    void record_restarts(const std::string& uid, std::int32_t restarts, std::int64_t now);
    void index_samples(const std::string& uid);
    void update_restart_history(std::int64_t now);
    Findings pod_findings(common::UtcTime now);
    void follow_slices(const Reader& slices, bool listed);
    void forget_services_selecting(const Object& pod);
    Findings service_findings(const Object& service, const WorkloadSnapshot& workloads);
    const std::optional<KeySet>& key_set(KeySetMemo& memo, const Reader& reader, bool listed);
    Findings spec_findings(const EngineSnapshot& snapshot, const WorkloadSnapshot& workloads,
                           const EngineView& view);

    std::string cluster_id_;
    std::shared_ptr<health::HealthSettings> health_;
    runtime::AbortToken token_;
    std::vector<std::unique_ptr<DiagnosticRule>> rules_ = make_rules();

    // The pods as of `pods_seen_`, with what is derived from each, changed per changed pod.
    std::map<Key, PodEntry> pods_;
    std::uint64_t pods_seen_ = 0;
    std::set<Key> candidates_;
    std::map<Key, Object> standalone_;
    std::unordered_map<std::string, std::set<Key>> pods_by_uid_;
    ScoredObjects scored_pods_;
    std::vector<std::string> scored_excluded_;

    // The restart history, and what finds its due work without a walk over every pod: the
    // oldest sample of each uid, the uids with more than one sample, the uids whose samples
    // all went (they get a new one at the next rebuild) and the pods new since the last one.
    std::shared_ptr<RestartHistory> history_ = std::make_shared<RestartHistory>();
    std::set<std::pair<std::int64_t, std::string>> oldest_samples_;
    std::unordered_map<std::string, std::int64_t> oldest_of_;
    std::set<std::string, std::less<>> moving_;
    std::vector<std::string> emptied_;
    std::vector<Key> new_pods_;
    std::vector<std::string> vanished_; // uids whose last pod went in this rebuild

    std::map<Key, ServiceMemo> services_;
    std::uint64_t slices_seen_ = 0;
    bool slices_listed_ = false;
    std::unordered_map<const kube::WatchedObject*, SpecMemo> specs_;
    std::vector<std::string> spec_registries_;
    std::uint64_t spec_refs_version_ = 0;
    std::array<KeySetMemo, 3> ref_keys_;
    std::optional<Inputs> last_inputs_;
    std::optional<DiagnosticsState> last_;
};

} // namespace velor::diagnostics
