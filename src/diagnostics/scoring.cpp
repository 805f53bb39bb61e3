/*
 * Scores a cluster's health from its findings and the objects it holds. ScoredObjects counts
 * scored object keys per category and per namespace, with a copy count per key. add_scored_pod and
 * remove_scored_pod keep a caller's pod set in step one pod at a time. build_health_report filters
 * the findings and takes each object's worst severity per category. It then scores categories and
 * namespaces with share_score, weights the categories into one score and grade, and groups the
 * findings.
 */
#include "diagnostics/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "diagnostics/helpers.hpp"

namespace velor::diagnostics {

namespace {

// Weights follow Category order (workloads, pods, nodes, network, storage, security) and sum to
// 100.
constexpr int category_weight[] = {25, 25, 15, 15, 10, 10};

std::uint8_t rounded_score(double value) {
    double r = std::round(value); // halves away from zero
    return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
}

// 100 times the objects' mean factor (1 healthy, 0.6 warning, 0 critical), rounded half up.
// Worked in whole tenths, so the score never depends on the order the objects are met in.
std::uint8_t share_score(std::uint64_t objects, std::uint64_t critical, std::uint64_t warnings) {
    if (objects == 0)
        return 0;
    // Expects critical + warnings to be at most objects, or the unsigned subtraction wraps.
    // Example: 3 objects with 1 warning give tenths = 10*2 + 6 = 26.
    std::uint64_t tenths = 10 * (objects - critical - warnings) + 6 * warnings;
    // This is floor(10*tenths/objects + 1/2) in integers. For the example, (520 + 3) / 6 = 87,
    // matching 100 * 2.6 / 3 = 86.67 rounded.
    std::uint64_t rounded = (20 * tenths + objects) / (2 * objects);
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(rounded, 255));
}

struct NamespaceAccumulator {
    std::uint32_t critical = 0;
    std::uint32_t warnings = 0;
};

// Keys are Kind/namespace/name, so cluster-scoped objects get an empty middle part, as in
// Node//n1.
std::string key_of(std::string_view kind, const kube::WatchedObject& o) {
    std::string key(kind);
    key.push_back('/');
    key += o.namespace_();
    key.push_back('/');
    key += o.name();
    return key;
}

// Adding and removing a pod share this one path. A removal undoes an addition only when given the
// same exclusion list; a changed list visits different keys.
template <class Fn>
void for_each_pod_score(const kube::WatchedObject& pod, const std::vector<std::string>& excluded,
                        Fn fn) {
    bool namespaced = !pod.namespace_().empty();
    if (namespaced && namespace_excluded(pod.namespace_(), excluded))
        return;
    std::optional<std::string> ns;
    if (namespaced)
        ns = pod.namespace_();
    std::string key = key_of("Pod", pod);
    fn(Category::pods, key, ns);
    // A pod that standalone_pod accepts is also scored under workloads and security.
    if (standalone_pod(pod.view())) {
        fn(Category::workloads, key, ns);
        fn(Category::security, key, ns);
    }
}

} // namespace

void ScoredObjects::add(Category category, std::string key,
                        const std::optional<std::string>& namespace_) {
    // copies counts additions of the key. Only the first records the namespace and counts the key
    // in it, so a later addition with another namespace changes nothing.
    auto [it, inserted] = keys_[index(category)].try_emplace(std::move(key));
    if (it->second.copies++ > 0)
        return;
    it->second.namespace_ = namespace_;
    if (namespace_)
        ++namespaces_[*namespace_];
}

void ScoredObjects::remove(Category category, const std::string& key) {
    auto& keys = keys_[index(category)];
    auto it = keys.find(key);
    // An unknown key is ignored. The key and its namespace count go only with the last copy, and a
    // namespace is dropped when its count reaches zero.
    if (it == keys.end() || --it->second.copies > 0)
        return;
    if (it->second.namespace_) {
        auto ns = namespaces_.find(*it->second.namespace_);
        if (ns != namespaces_.end() && --ns->second == 0)
            namespaces_.erase(ns);
    }
    keys.erase(it);
}

const std::optional<std::string>* ScoredObjects::find(Category category,
                                                      const std::string& key) const {
    const auto& keys = keys_[index(category)];
    auto it = keys.find(key);
    // Null means the key is absent; a present cluster-scoped key yields a pointer to an empty
    // optional.
    return it == keys.end() ? nullptr : &it->second.namespace_;
}

void add_scored_pod(ScoredObjects& scored, const kube::WatchedObject& pod,
                    const std::vector<std::string>& excluded) {
    for_each_pod_score(pod, excluded, [&](Category c, const std::string& key, const auto& ns) {
        scored.add(c, key, ns);
    });
}

void remove_scored_pod(ScoredObjects& scored, const kube::WatchedObject& pod,
                       const std::vector<std::string>& excluded) {
    for_each_pod_score(pod, excluded, [&](Category c, const std::string& key, const auto&) {
        scored.remove(c, key);
    });
}

bool namespace_excluded(std::string_view ns, const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
        // A pattern ending in * matches by prefix: team-* matches team-a and team- itself, and *
        // alone matches every namespace. Any other pattern must match exactly.
        if (!pattern.empty() && pattern.back() == '*') {
            if (ns.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1)))
                return true;
        } else if (ns == pattern) {
            return true;
        }
    }
    return false;
}

// Bands of ten from 90 down: 85 gives B, 50 gives E, 49 gives F.
std::string grade_of(std::uint8_t score) {
    if (score >= 90)
        return "A";
    if (score >= 80)
        return "B";
    if (score >= 70)
        return "C";
    if (score >= 60)
        return "D";
    if (score >= 50)
        return "E";
    return "F";
}

HealthReport build_health_report(const ReportInputs& in) {
    HealthReport report;
    // 1. Visible findings.
    std::vector<const Finding*> visible;
    // Cluster-scoped findings are never dropped by namespace. Findings of unchecked categories go
    // here, so those categories count no troubled objects. report.accepted is handed to
    // accepts_finding.
    for (const auto& f : in.findings) {
        if (f.object.namespace_ && namespace_excluded(*f.object.namespace_, in.excluded))
            continue;
        if (has_category(in.unchecked, rule_category(f.rule)))
            continue;
        if (accepts_finding(in.acceptances, in.today, report.accepted, f))
            continue;
        visible.push_back(&f);
    }
    // 4. Worst severity per (category, object key).
    std::unordered_map<std::string, Severity> worst[6];
    // One map per category, indexed by the Category value. Keeping only the worst severity makes
    // an object with several findings count once.
    for (const Finding* f : visible) {
        auto& map = worst[static_cast<std::size_t>(rule_category(f->rule))];
        auto [it, inserted] = map.try_emplace(object_key(f->object), f->severity);
        if (!inserted)
            it->second = more_severe(it->second, f->severity);
    }
    // 5. The objects of each category.
    ScoredObjects scored;
    auto add = [&](Category c, std::string_view kind, const Objects& objects) {
        for (const auto& o : objects) {
            bool namespaced = !o->namespace_().empty();
            if (namespaced && namespace_excluded(o->namespace_(), in.excluded))
                continue;
            scored.add(c, key_of(kind, *o),
                       namespaced ? std::optional<std::string>(o->namespace_()) : std::nullopt);
        }
    };
    const auto& w = in.workloads;
    const auto& s = in.snapshot;
    for (Category c : {Category::workloads, Category::security}) {
        add(c, "Deployment", w.deployments);
        add(c, "StatefulSet", w.statefulsets);
        add(c, "DaemonSet", w.daemonsets);
        add(c, "CronJob", w.cronjobs);
        if (c == Category::workloads) {
            add(c, "Job", s.jobs);
            add(c, "PodDisruptionBudget", w.pdbs);
        }
    }
    for (const auto& tls : s.tls_secrets)
        if (!namespace_excluded(tls.namespace_, in.excluded))
            scored.add(Category::security, "Secret/" + tls.namespace_ + "/" + tls.name,
                       tls.namespace_);
    // When in.pods carries the caller's pod set, the snapshot's pods are not added here. Both sets
    // then serve as sources, and a lookup stops at the first source holding the key.
    if (!in.pods)
        for (const auto& pod : s.pods)
            add_scored_pod(scored, *pod, in.excluded);
    add(Category::nodes, "Node", s.nodes);
    add(Category::network, "Service", w.services);
    add(Category::storage, "PersistentVolumeClaim", s.pvcs);
    std::vector<const ScoredObjects*> sources{&scored};
    if (in.pods)
        sources.push_back(in.pods);

    // 6. Category scores; namespaces collect from every category.
    std::map<std::string, NamespaceAccumulator> namespaces;
    double weighted = 0;
    int weights = 0;
    for (Category c : all_categories) {
        auto index = static_cast<std::size_t>(c);
        CategoryScore entry;
        entry.category = c;
        entry.unchecked = has_category(in.unchecked, c);
        std::uint64_t objects = 0;
        for (const auto* source : sources)
            objects += source->size(c);
        // Info findings leave the object healthy. Keys not found in any source are skipped, so a
        // finding whose object_key is not a scored key affects no count.
        for (const auto& [key, severity] : worst[index]) {
            if (severity == Severity::info)
                continue;
            const std::optional<std::string>* ns = nullptr;
            for (const auto* source : sources)
                if ((ns = source->find(c, key)))
                    break;
            if (!ns)
                continue;
            bool critical = severity == Severity::critical;
            ++(critical ? entry.critical : entry.warnings);
            // Only namespaced objects feed namespace totals; a key with findings in two categories
            // counts once in each.
            if (*ns) {
                auto& acc = namespaces[**ns];
                ++(critical ? acc.critical : acc.warnings);
            }
        }
        entry.objects = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(objects, std::numeric_limits<std::uint32_t>::max()));
        // Empty or unchecked categories get no score and carry no weight. Example: workloads 80
        // and pods 100 alone give (80*25 + 100*25) / 50 = 90, grade A.
        if (entry.objects > 0 && !entry.unchecked) {
            entry.score = share_score(objects, entry.critical, entry.warnings);
            weighted += *entry.score * category_weight[index];
            weights += category_weight[index];
        }
        report.categories.push_back(entry);
    }
    report.score = weights == 0 ? 100 : rounded_score(weighted / weights);
    report.grade = grade_of(report.score);

    // 9. Groups by (rule, title), then by severity, size and title.
    std::map<std::pair<std::string_view, std::string_view>, FindingGroup> groups;
    // The map's keys view the rule and title strings of in.findings, which outlive the map. The
    // first finding of a group sets its suggestion and category, and severity rises to the worst.
    for (const Finding* f : visible) {
        auto [it, inserted] = groups.try_emplace({f->rule, f->title});
        FindingGroup& g = it->second;
        if (inserted) {
            g.rule = f->rule;
            g.title = f->title;
            g.severity = f->severity;
            g.category = rule_category(f->rule);
            g.suggestion = f->suggestion;
        }
        g.severity = more_severe(g.severity, f->severity);
        g.items.push_back({f->id, f->object, f->container, f->detail});
    }
    for (auto& [key, group] : groups)
        report.groups.push_back(std::move(group));
    // The sort is stable, so groups tied on severity, size and title keep the map's (rule, title)
    // order. Larger groups come first.
    std::stable_sort(report.groups.begin(), report.groups.end(),
                     [](const FindingGroup& a, const FindingGroup& b) {
                         if (a.severity != b.severity)
                             return severity_rank(a.severity) < severity_rank(b.severity);
                         if (a.items.size() != b.items.size())
                             return a.items.size() > b.items.size();
                         return a.title < b.title;
                     });

    // 10. Namespaces: worst first.
    std::map<std::string_view, std::uint32_t> namespace_objects;
    // Objects per namespace across all sources. The string_view keys view names held by the
    // sources, which stay unchanged while the report is built.
    for (const auto* source : sources)
        for (const auto& [name, count] : source->namespaces())
            namespace_objects[name] += count;
    for (const auto& [name, objects] : namespace_objects) {
        NamespaceAccumulator acc;
        if (auto it = namespaces.find(std::string(name)); it != namespaces.end())
            acc = it->second;
        report.namespaces.push_back({std::string(name), share_score(objects, acc.critical,
                                                                    acc.warnings),
                                     acc.critical, acc.warnings});
    }
    std::stable_sort(report.namespaces.begin(), report.namespaces.end(),
                     [](const NamespaceScore& a, const NamespaceScore& b) {
                         if (a.score != b.score)
                             return a.score < b.score;
                         if (a.critical != b.critical)
                             return a.critical > b.critical;
                         return a.namespace_ < b.namespace_;
                     });
    report.excluded = in.excluded;
    report.trend = in.trend;
    return report;
}

} // namespace velor::diagnostics
