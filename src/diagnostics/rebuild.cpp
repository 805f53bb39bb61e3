/*
 * The Rebuilder turns the engine's view of its watched caches into a DiagnosticsState and keeps
 * memos between calls so that unchanged work is skipped. A rebuild first compares its inputs with
 * the last ones. It then updates the pod tables from the cache's changes, samples restart counts,
 * and judges pods one at a time before running the rules over a snapshot that holds no pods. When
 * every cached stream is ready or has failed, it also builds a health report that includes spec
 * and Service findings drawn from per-object memos. follow_pods must run before
 * update_restart_history and pod_findings, because it fills new_pods_ and clears the history of
 * vanished uids that those two depend on.
 */
#include "diagnostics/rebuild.hpp"

#include <algorithm>

#include "diagnostics/helpers.hpp"
#include "diagnostics/trend.hpp"

namespace velor::diagnostics {

namespace {

// Restart samples older than this many seconds (two hours) are pruned.
constexpr std::int64_t history_window = 7200;
// Only events whose last time lies within this many seconds of now go into the snapshot.
constexpr std::int64_t event_window = 3600;

// The three timestamp fields are tried in order, and the first one that parses wins; an event with
// none of them gets no time.
std::optional<std::int64_t> event_time(View event) {
    for (Path path : {Path{"lastTimestamp"}, Path{"eventTime"}, Path{"series", "lastObservedTime"}})
        if (auto t = time_at(event, path))
            return t->seconds;
    return std::nullopt;
}

// Keys take the form "namespace/name", as used for the configmap, secret and service account
// references.
KeySet keys_of(const Reader& reader) {
    KeySet keys;
    for (const auto& o : reader.list())
        keys.insert(std::string(o->namespace_()) + "/" + std::string(o->name()));
    return keys;
}

// Findings are ordered by severity rank, then cluster-scoped (no namespace) before namespaced,
// then by namespace, name and rule.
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

// This gives the categories that a failing stream leaves unchecked; a stream not listed here gives
// an empty set.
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

// std::unique drops a finding whose id equals the one just before it in sorted order, and the
// stable sort keeps the earlier finding of such a pair.
void order_findings(Findings& findings) {
    std::stable_sort(findings.begin(), findings.end(), finding_less);
    auto last = std::unique(findings.begin(), findings.end(),
                            [](const Finding& a, const Finding& b) { return a.id == b.id; });
    findings.erase(last, findings.end());
}

Rebuilder::Rebuilder(std::string cluster_id, std::shared_ptr<health::HealthSettings> health,
                     runtime::AbortToken token)
    : cluster_id_(std::move(cluster_id)), health_(std::move(health)), token_(std::move(token)) {}

// Brings the pods to the cache's current generation, one changed pod at a time (a relist
// compares the whole list with what is known).
void Rebuilder::follow_pods(const Reader& pods, const std::vector<std::string>& excluded) {
    // Scored pods depend on the exclusion list, so a changed list rescores every known pod from
    // scratch.
    if (excluded != scored_excluded_) {
        scored_pods_ = ScoredObjects();
        for (const auto& [key, entry] : pods_)
            add_scored_pod(scored_pods_, *entry.object, excluded);
        scored_excluded_ = excluded;
    }
    // This asks only for the records changed since the generation last seen.
    auto changes = pods.changes_since(pods_seen_);
    pods_seen_ = changes.generation;
    // On a whole relist, this walks the known pods and the listed records together, which requires
    // both to be in ascending key order. Any known key missing from the list is removed. For
    // example, known {a,b,c} listed as {a,c} removes b.
    if (changes.whole) {
        std::vector<Key> gone;
        auto listed = changes.records.begin();
        for (const auto& [key, entry] : pods_) {
            while (listed != changes.records.end() && listed->first < key)
                ++listed;
            if (listed == changes.records.end() || listed->first != key)
                gone.push_back(key);
        }
        for (const auto& key : gone)
            remove_pod(key, excluded);
    }
    // An identical object is skipped. A changed pod is removed and then re-added, and a null pod
    // is a deletion, so it is only removed.
    for (const auto& [key, pod] : changes.records) {
        auto known = pods_.find(key);
        if (known != pods_.end() && known->second.object == pod)
            continue;
        if (known != pods_.end())
            remove_pod(key, excluded);
        if (pod)
            add_pod(key, pod, excluded);
    }
    // A changed pod goes and comes back under its uid: only a uid no pod has any more loses
    // its samples.
    for (const auto& uid : vanished_)
        if (!pods_by_uid_.contains(uid)) {
            // A uid that no pod carries any more loses its samples, and reindexing then drops its
            // oldest and moving index entries.
            history_->erase(uid);
            index_samples(uid);
        }
    vanished_.clear();
}

// Restart sum and candidacy are computed once here. A uid may map to several keys. Service memos
// that might select this pod are invalidated, and the key is queued for a restart sample.
void Rebuilder::add_pod(const Key& key, const Object& pod,
                        const std::vector<std::string>& excluded) {
    PodEntry entry;
    entry.object = pod;
    entry.candidate = pod_may_have_findings(pod->view());
    entry.restarts = restart_sum(pod->view());
    if (entry.candidate)
        candidates_.insert(key);
    if (standalone_pod(pod->view()))
        standalone_.emplace(key, pod);
    if (!pod->uid().empty())
        pods_by_uid_[std::string(pod->uid())].insert(key);
    add_scored_pod(scored_pods_, *pod, excluded);
    forget_services_selecting(pod);
    pods_.insert_or_assign(key, std::move(entry));
    new_pods_.push_back(key);
}

// A missing key is ignored.
void Rebuilder::remove_pod(const Key& key, const std::vector<std::string>& excluded) {
    auto found = pods_.find(key);
    if (found == pods_.end())
        return;
    const Object& pod = found->second.object;
    candidates_.erase(key);
    standalone_.erase(key);
    if (auto uid = pods_by_uid_.find(std::string(pod->uid())); uid != pods_by_uid_.end()) {
        uid->second.erase(key);
        // The uid is only queued in vanished_, not erased at once, so a pod re-added under the
        // same uid in the same pass keeps its history.
        if (uid->second.empty()) {
            pods_by_uid_.erase(uid);
            vanished_.emplace_back(pod->uid());
        }
    }
    remove_scored_pod(scored_pods_, *pod, excluded);
    forget_services_selecting(pod);
    pods_.erase(found);
}

// Keeps the oldest-sample and moving indexes of one uid in step with its samples.
void Rebuilder::index_samples(const std::string& uid) {
    // Stale index entries are removed first, so the indexes always match the current samples.
    if (auto it = oldest_of_.find(uid); it != oldest_of_.end()) {
        oldest_samples_.erase({it->second, uid});
        oldest_of_.erase(it);
    }
    moving_.erase(uid);
    auto found = history_->find(uid);
    if (found == history_->end() || found->second.empty())
        return;
    const auto& samples = found->second;
    std::int64_t oldest = std::min_element(samples.begin(), samples.end(),
                                           [](const auto& a, const auto& b) {
                                               return a.time < b.time;
                                           })->time;
    oldest_samples_.emplace(oldest, uid);
    oldest_of_.emplace(uid, oldest);
    // Two or more samples mean the restart sum changed within the window, which marks the uid as
    // moving.
    if (samples.size() > 1)
        moving_.insert(uid);
}

// A sample is stored only when the sum differs from the last one. For example, with samples
// [(100,3)], a sum of 3 at 200 adds nothing, while a sum of 4 adds (200,4) and makes the uid
// moving.
void Rebuilder::record_restarts(const std::string& uid, std::int32_t restarts, std::int64_t now) {
    auto& samples = (*history_)[uid];
    if (!samples.empty() && samples.back().restarts == restarts)
        return;
    samples.push_back({now, restarts});
    index_samples(uid);
}

// Samples the restart sums of the pods new since the last rebuild and of those whose samples
// all went then, and drops the samples older than two hours; a pod left unchanged otherwise
// has nothing to add, so only due work is done.
void Rebuilder::update_restart_history(std::int64_t now) {
    // Each pod new since the last rebuild gets a first sample at now; pods without a uid are not
    // tracked.
    for (const auto& key : new_pods_)
        if (auto found = pods_.find(key); found != pods_.end() && !found->second.object->uid().empty())
            record_restarts(std::string(found->second.object->uid()), found->second.restarts, now);
    new_pods_.clear();
    // If a uid had all its samples pruned last time and its pod is still present, it gets a fresh
    // baseline sample from one of its keys.
    for (const auto& uid : emptied_)
        if (auto keys = pods_by_uid_.find(uid); keys != pods_by_uid_.end())
            record_restarts(uid, pods_.at(*keys->second.begin()).restarts, now);
    emptied_.clear();
    // The loop pops the uid with the oldest sample while that sample is too old. For example, at
    // now 10000 a sample at 2000 is 8000 seconds old, which exceeds 7200, so it is pruned.
    // Reindexing then moves that uid to its new oldest sample or removes it, so the loop ends.
    while (!oldest_samples_.empty() && now - oldest_samples_.begin()->first > history_window) {
        std::string uid = oldest_samples_.begin()->second;
        auto& samples = history_->at(uid);
        std::erase_if(samples, [&](const RestartSample& s) { return now - s.time > history_window; });
        if (samples.empty()) {
            history_->erase(uid);
            emptied_.push_back(uid);
        }
        index_samples(uid);
    }
}

// The pod rules' findings: every rule run on each pod some pod rule could report and on each
// pod whose restart count moved, remembered per pod for as long as the pod, the second and its
// restart samples stay.
Findings Rebuilder::pod_findings(common::UtcTime now) {
    // The snapshot holds one pod at a time but shares the whole restart history.
    EngineSnapshot alone;
    alone.now = now;
    alone.restart_history = history_;
    Findings out;
    auto judge = [&](const Key& key) {
        PodEntry& entry = pods_.at(key);
        bool moving = moving_.contains(entry.object->uid());
        // Rules rerun when the second changes, when the pod is moving, or when it was moving at
        // its last judgement, so findings tied to movement clear once the samples settle.
        // Otherwise the remembered findings are reused.
        if (entry.judged_at != now.seconds || moving || entry.judged_moving) {
            alone.pods = {entry.object};
            entry.findings.clear();
            for (const auto& rule : rules_) {
                Findings part = rule->check(alone);
                entry.findings.insert(entry.findings.end(), std::make_move_iterator(part.begin()),
                                      std::make_move_iterator(part.end()));
            }
            entry.judged_at = now.seconds;
            entry.judged_moving = moving;
        }
        out.insert(out.end(), entry.findings.begin(), entry.findings.end());
    };
    // Moving pods that are also candidates were already judged above, so no pod is judged twice.
    for (const auto& key : candidates_)
        judge(key);
    for (const auto& uid : moving_)
        if (auto keys = pods_by_uid_.find(uid); keys != pods_by_uid_.end())
            for (const auto& key : keys->second)
                if (!candidates_.contains(key))
                    judge(key);
    return out;
}

// A changed EndpointSlice may change the ready endpoints of any Service of its namespace.
void Rebuilder::follow_slices(const Reader& slices, bool listed) {
    auto changes = slices.changes_since(slices_seen_);
    slices_seen_ = changes.generation;
    // After a relist, or when the listed state flips, every Service memo is dropped.
    if (changes.whole || listed != slices_listed_) {
        services_.clear();
        slices_listed_ = listed;
        return;
    }
    // Each changed slice clears the findings of every Service memo in its namespace but keeps the
    // memo's object; the lower bound on an empty name starts at that namespace's first key.
    for (const auto& [key, slice] : changes.records)
        for (auto it = services_.lower_bound(Key{key.namespace_, ""});
             it != services_.end() && it->first.namespace_ == key.namespace_; ++it)
            it->second.findings.reset();
}

void Rebuilder::forget_services_selecting(const Object& pod) {
    std::string_view ns = pod->namespace_();
    for (auto it = services_.lower_bound(Key{ns, ""});
         it != services_.end() && it->first.namespace_ == ns; ++it)
        if (it->second.findings && service_may_select(it->second.object, pod))
            it->second.findings.reset();
}

// operator[] creates an empty memo for a new Service, which forces a check. Findings are
// recomputed when the Service object differs or its findings were reset, and the check is given
// only the pods of the Service's own namespace.
Findings Rebuilder::service_findings(const Object& service, const WorkloadSnapshot& workloads) {
    Key key{service->namespace_(), service->name()};
    ServiceMemo& memo = services_[key];
    if (memo.object != service || !memo.findings) {
        Objects namespace_pods;
        for (auto it = pods_.lower_bound(Key{key.namespace_, ""});
             it != pods_.end() && it->first.namespace_ == key.namespace_; ++it)
            namespace_pods.push_back(it->second.object);
        memo.object = service;
        memo.findings = check_service(service, namespace_pods, workloads);
    }
    return *memo.findings;
}

const std::optional<KeySet>& Rebuilder::key_set(KeySetMemo& memo, const Reader& reader,
                                                bool listed) {
    // An unlisted stream gives no key set at all, which is different from an empty one; a listed
    // stream rebuilds its set only when the cache generation changes.
    if (!listed) {
        memo.keys.reset();
        memo.generation = 0;
    } else if (!memo.keys || memo.generation != reader.generation()) {
        memo.generation = reader.generation();
        memo.keys = keys_of(reader);
    }
    return memo.keys;
}

Findings Rebuilder::spec_findings(const EngineSnapshot& snapshot, const WorkloadSnapshot& workloads,
                                  const EngineView& view) {
    // A change in registries or in refs_version makes every spec memo stale.
    if (spec_registries_ != view.prefs.registries || spec_refs_version_ != view.refs_version) {
        specs_.clear();
        spec_registries_ = view.prefs.registries;
        spec_refs_version_ = view.refs_version;
    }
    // Only the memos asked for in this pass are carried into next, so memos of objects no longer
    // checked are dropped when specs_ is replaced.
    std::unordered_map<const kube::WatchedObject*, SpecMemo> next;
    SpecSources sources;
    sources.templates = [&](std::string_view kind, const Object& object, View spec,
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
    sources.services = [&](const Object& service) { return service_findings(service, workloads); };
    Objects standalone;
    standalone.reserve(standalone_.size());
    for (const auto& [key, pod] : standalone_)
        standalone.push_back(pod);
    sources.standalone_pods = &standalone;
    Findings out = check_workload_specs(snapshot, workloads, view.prefs.registries, sources);
    specs_ = std::move(next);
    // Service memos whose Service is absent from workloads.services are dropped. binary_search
    // requires that list to be sorted by namespace, then name.
    std::erase_if(services_, [&](const auto& entry) {
        return !std::binary_search(workloads.services.begin(), workloads.services.end(),
                                   entry.second.object, [](const Object& a, const Object& b) {
                                       return Key{a->namespace_(), a->name()} <
                                              Key{b->namespace_(), b->name()};
                                   });
    });
    return out;
}

// Every value that can change the published state is gathered here, so that equal inputs can skip
// a rebuild.
Rebuilder::Inputs Rebuilder::inputs_of(const EngineView& view, common::UtcTime now) {
    Inputs in;
    for (std::size_t i = 0; i < cached_streams; ++i)
        in.generations[i] = view.caches[i].generation();
    in.now = now.seconds;
    in.stream_ready = view.stream_ready;
    for (std::size_t i = 0; i < view.stream_errors.size(); ++i)
        if (view.stream_errors[i])
            in.errors[i] = view.stream_errors[i]->message();
    in.tls_ready = view.tls_ready;
    in.tls_secrets = view.tls_secrets;
    in.pvc_usage = view.pvc_usage;
    in.prefs = view.prefs;
    in.acceptances = view.acceptances;
    in.with_health = view.with_health;
    in.refs_version = view.refs_version;
    return in;
}

std::optional<DiagnosticsState> Rebuilder::rebuild(const EngineView& view, common::UtcTime now) {
    // The rules read whole seconds only: in the same second, the same inputs make the state
    // last published.
    Inputs inputs = inputs_of(view, now);
    if (last_inputs_ == inputs)
        return std::nullopt;
    last_inputs_ = std::move(inputs);
    // Pods must be followed before restart sampling, because follow_pods fills new_pods_ and
    // clears vanished history.
    follow_pods(view.caches[pod_stream], view.prefs.excluded);
    update_restart_history(now.seconds);

    EngineSnapshot snapshot;
    snapshot.now = now;
    for (const auto& event : view.caches[event_stream].list()) {
        auto t = event_time(event->view());
        // Events with no readable time are left out.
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

    // The snapshot holds no pods: the pod rules judge each pod on its own (pod_findings), and
    // the other rules never read pods.
    auto findings = std::make_shared<Findings>(pod_findings(now));
    for (const auto& rule : rules_) {
        Findings part = rule->check(snapshot);
        findings->insert(findings->end(), std::make_move_iterator(part.begin()),
                         std::make_move_iterator(part.end()));
    }
    order_findings(*findings);

    DiagnosticsState state;
    // The state counts as ready once the pod and node streams are both ready.
    state.ready = view.stream_ready[pod_stream] && view.stream_ready[node_stream];
    // A health report is built only when health is enabled, health settings exist, the TLS data is
    // ready or has failed, and each cached stream is ready or has failed.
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
        w.configmap_keys = key_set(ref_keys_[0], view.caches[configmap_stream],
                                   view.stream_ready[configmap_stream]);
        w.secret_keys =
            key_set(ref_keys_[1], view.caches[secret_stream], view.stream_ready[secret_stream]);
        w.service_account_keys = key_set(ref_keys_[2], view.caches[serviceaccount_stream],
                                         view.stream_ready[serviceaccount_stream]);
        follow_slices(view.caches[endpointslice_stream], w.endpoint_slices_listed);
        // Spec findings are added to a copy, so they appear only in the health report and not in
        // the published findings.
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
                                                                          {},
                                                                          &scored_pods_}));
        // The trend update is sent through the abort token, so it does not happen once the token
        // is aborted.
        token_.send_unless_aborted(
            [&] { update_health_trend(*health_, cluster_id_, now.seconds, *report); });
        state.health = std::move(report);
    }
    // Only the first failing stream in this order is reported as the state's error.
    for (std::size_t i :
         {pod_stream, node_stream, event_stream, job_stream, pvc_stream, tls_stream})
        if (view.stream_errors[i]) {
            state.error = view.stream_errors[i];
            break;
        }
    state.findings = std::move(findings);
    // A state equal to the last one published gives nullopt instead.
    if (last_ && same_state(*last_, state))
        return std::nullopt;
    last_ = state;
    return state;
}

} // namespace velor::diagnostics
