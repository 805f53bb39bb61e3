#include "diagnostics/rebuild.hpp"

#include <algorithm>
#include <unordered_set>

#include "diagnostics/helpers.hpp"
#include "diagnostics/trend.hpp"

namespace velor::diagnostics {

namespace {

constexpr std::int64_t history_window = 7200;
constexpr std::int64_t event_window = 3600;

std::optional<std::int64_t> event_time(View event) {
    for (Path path : {Path{"lastTimestamp"}, Path{"eventTime"}, Path{"series", "lastObservedTime"}})
        if (auto t = time_at(event, path))
            return t->seconds;
    return std::nullopt;
}

std::optional<KeySet> key_set(const Reader& reader, bool listed) {
    if (!listed)
        return std::nullopt;
    KeySet keys;
    for (const auto& o : reader.list())
        keys.insert(o->namespace_() + "/" + o->name());
    return keys;
}

bool finding_less(const Finding& a, const Finding& b) {
    if (a.severity != b.severity)
        return severity_rank(a.severity) < severity_rank(b.severity);
    if (a.object.namespace_.has_value() != b.object.namespace_.has_value())
        return !a.object.namespace_.has_value();
    if (a.object.namespace_ && *a.object.namespace_ != *b.object.namespace_)
        return *a.object.namespace_ < *b.object.namespace_;
    if (a.object.name != b.object.name)
        return a.object.name < b.object.name;
    return a.rule < b.rule;
}

} // namespace

CategorySet unchecked_by(std::size_t stream) {
    CategorySet set;
    switch (stream) {
    case pod_stream:
        add_category(set, Category::pods);
        break;
    case node_stream:
        add_category(set, Category::nodes);
        break;
    case job_stream:
    case pdb_stream:
        add_category(set, Category::workloads);
        break;
    case pvc_stream:
        add_category(set, Category::storage);
        break;
    case deployment_stream:
    case statefulset_stream:
    case daemonset_stream:
    case cronjob_stream:
        add_category(set, Category::workloads);
        add_category(set, Category::security);
        break;
    case service_stream:
    case endpointslice_stream:
        add_category(set, Category::network);
        break;
    default:
        break;
    }
    return set;
}

void order_findings(Findings& findings) {
    std::stable_sort(findings.begin(), findings.end(), finding_less);
    auto last = std::unique(findings.begin(), findings.end(),
                            [](const Finding& a, const Finding& b) { return a.id == b.id; });
    findings.erase(last, findings.end());
}

Rebuilder::Rebuilder(std::string cluster_id, std::shared_ptr<health::HealthSettings> health)
    : cluster_id_(std::move(cluster_id)), health_(std::move(health)) {}

// Updates the restart history and gives the pods some pod rule could report: the troubled ones
// and those whose restart count moved within the last two hours.
Objects Rebuilder::pods_for_rules(const Objects& pods, std::int64_t now) {
    std::unordered_map<const kube::WatchedObject*, PodMemo> next;
    next.reserve(pods.size());
    std::unordered_set<std::string_view> alive;
    alive.reserve(pods.size());
    Objects out;
    for (const auto& pod : pods) {
        PodMemo memo;
        if (auto it = pods_.find(pod.get()); it != pods_.end()) {
            memo = std::move(it->second);
        } else {
            memo.object = pod;
            memo.candidate = pod_may_have_findings(pod->view());
            memo.restarts = restart_sum(pod->view());
        }
        const std::string& uid = pod->uid();
        bool moved = false;
        if (!uid.empty()) {
            alive.insert(uid);
            auto& samples = (*history_)[uid];
            if (samples.empty() || samples.back().restarts != memo.restarts)
                samples.push_back({now, memo.restarts});
            std::erase_if(samples,
                          [&](const RestartSample& s) { return now - s.time > history_window; });
            moved = samples.size() > 1;
        }
        if (memo.candidate || moved)
            out.push_back(pod);
        next.emplace(pod.get(), std::move(memo));
    }
    std::erase_if(*history_, [&](const auto& entry) {
        return entry.second.empty() || !alive.contains(entry.first);
    });
    pods_ = std::move(next);
    return out;
}

Findings Rebuilder::spec_findings(const EngineSnapshot& snapshot, const WorkloadSnapshot& workloads,
                                  const EngineView& view) {
    if (spec_registries_ != view.prefs.registries || spec_refs_version_ != view.refs_version) {
        specs_.clear();
        spec_registries_ = view.prefs.registries;
        spec_refs_version_ = view.refs_version;
    }
    std::unordered_map<const kube::WatchedObject*, SpecMemo> next;
    TemplateCheck remembered = [&](std::string_view kind, const Object& object, View spec,
                                   bool probes) -> Findings {
        auto it = specs_.find(object.get());
        SpecMemo memo =
            it != specs_.end()
                ? std::move(it->second)
                : SpecMemo{object, check_pod_template(kind, object->view(), spec, probes, workloads,
                                                      view.prefs.registries)};
        Findings findings = memo.findings;
        next.emplace(object.get(), std::move(memo));
        return findings;
    };
    Findings out = check_workload_specs(snapshot, workloads, view.prefs.registries, remembered);
    specs_ = std::move(next);
    return out;
}

std::optional<DiagnosticsState> Rebuilder::rebuild(const EngineView& view, common::UtcTime now) {
    EngineSnapshot snapshot;
    snapshot.now = now;
    snapshot.pods = view.caches[pod_stream].list();
    Objects rule_pods = pods_for_rules(snapshot.pods, now.seconds);
    for (const auto& event : view.caches[event_stream].list()) {
        auto t = event_time(event->view());
        if (t && now.seconds - *t <= event_window)
            snapshot.events.push_back(event);
    }
    snapshot.nodes = view.caches[node_stream].list();
    snapshot.jobs = view.caches[job_stream].list();
    snapshot.pvcs = view.caches[pvc_stream].list();
    for (const auto& [uid, summary] : view.tls_secrets)
        snapshot.tls_secrets.push_back(summary);
    snapshot.pvc_usage = view.pvc_usage;
    snapshot.restart_history = history_;

    // The rules see only the pods they could report; every other rule input is whole.
    EngineSnapshot rule_snapshot = snapshot;
    rule_snapshot.pods = std::move(rule_pods);
    auto findings = std::make_shared<Findings>();
    for (const auto& rule : make_rules()) {
        Findings part = rule->check(rule_snapshot);
        findings->insert(findings->end(), std::make_move_iterator(part.begin()),
                         std::make_move_iterator(part.end()));
    }
    order_findings(*findings);

    DiagnosticsState state;
    state.ready = view.stream_ready[pod_stream] && view.stream_ready[node_stream];
    bool complete = state.ready && view.with_health && health_ &&
                    (view.tls_ready || view.stream_errors[tls_stream]);
    for (std::size_t i = 0; complete && i < cached_streams; ++i)
        complete = view.stream_ready[i] || view.stream_errors[i];
    if (complete) {
        WorkloadSnapshot w;
        w.deployments = view.caches[deployment_stream].list();
        w.statefulsets = view.caches[statefulset_stream].list();
        w.daemonsets = view.caches[daemonset_stream].list();
        w.cronjobs = view.caches[cronjob_stream].list();
        w.services = view.caches[service_stream].list();
        w.endpoint_slices = view.caches[endpointslice_stream].list();
        w.pdbs = view.caches[pdb_stream].list();
        w.endpoint_slices_listed = view.stream_ready[endpointslice_stream];
        w.configmap_keys =
            key_set(view.caches[configmap_stream], view.stream_ready[configmap_stream]);
        w.secret_keys = key_set(view.caches[secret_stream], view.stream_ready[secret_stream]);
        w.service_account_keys =
            key_set(view.caches[serviceaccount_stream], view.stream_ready[serviceaccount_stream]);
        Findings scored = *findings;
        Findings specs = spec_findings(snapshot, w, view);
        scored.insert(scored.end(), std::make_move_iterator(specs.begin()),
                      std::make_move_iterator(specs.end()));
        CategorySet unchecked;
        for (std::size_t i = 0; i < cached_streams; ++i)
            if (view.stream_errors[i])
                unchecked |= unchecked_by(i);
        auto report = std::make_shared<HealthReport>(build_health_report({scored,
                                                                          snapshot,
                                                                          w,
                                                                          view.prefs.excluded,
                                                                          view.acceptances,
                                                                          date_text(now.seconds),
                                                                          unchecked,
                                                                          {}}));
        update_health_trend(*health_, cluster_id_, now.seconds, *report);
        state.health = std::move(report);
    }
    for (std::size_t i :
         {pod_stream, node_stream, event_stream, job_stream, pvc_stream, tls_stream})
        if (view.stream_errors[i]) {
            state.error = view.stream_errors[i];
            break;
        }
    state.findings = std::move(findings);
    if (last_ && same_state(*last_, state))
        return std::nullopt;
    last_ = state;
    return state;
}

} // namespace velor::diagnostics
