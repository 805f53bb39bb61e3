#include "diagnostics/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "diagnostics/helpers.hpp"

namespace velor::diagnostics {

namespace {

constexpr int category_weight[] = {25, 25, 15, 15, 10, 10};

std::uint8_t rounded_score(double value) {
    double r = std::round(value); // halves away from zero
    return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
}

// An object as the scoring counts it: its key once per category, its namespace.
struct Counted {
    std::string key;
    const std::string* namespace_; // null for cluster-scoped objects
};

struct NamespaceAccumulator {
    double sum = 0;
    std::uint32_t objects = 0;
    std::uint32_t critical = 0;
    std::uint32_t warnings = 0;
};

std::string key_of(std::string_view kind, const kube::WatchedObject& o) {
    std::string key(kind);
    key.push_back('/');
    key += o.namespace_();
    key.push_back('/');
    key += o.name();
    return key;
}

bool standalone_pod(const kube::WatchedObject& pod) {
    return array_at(pod.view(), {"metadata", "ownerReferences"}).empty();
}

} // namespace

bool namespace_excluded(std::string_view ns, const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
        if (!pattern.empty() && pattern.back() == '*') {
            if (ns.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1)))
                return true;
        } else if (ns == pattern) {
            return true;
        }
    }
    return false;
}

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
    for (const Finding* f : visible) {
        auto& map = worst[static_cast<std::size_t>(rule_category(f->rule))];
        auto [it, inserted] = map.try_emplace(object_key(f->object), f->severity);
        if (!inserted)
            it->second = more_severe(it->second, f->severity);
    }
    // 5. The objects of each category.
    std::vector<Counted> lists[6];
    auto add = [&](Category c, std::string_view kind, const Objects& objects,
                   bool only_standalone) {
        auto& list = lists[static_cast<std::size_t>(c)];
        for (const auto& o : objects) {
            if (only_standalone && !standalone_pod(*o))
                continue;
            bool namespaced = !o->namespace_().empty();
            if (namespaced && namespace_excluded(o->namespace_(), in.excluded))
                continue;
            list.push_back({key_of(kind, *o), namespaced ? &o->namespace_() : nullptr});
        }
    };
    const auto& w = in.workloads;
    const auto& s = in.snapshot;
    for (Category c : {Category::workloads, Category::security}) {
        add(c, "Deployment", w.deployments, false);
        add(c, "StatefulSet", w.statefulsets, false);
        add(c, "DaemonSet", w.daemonsets, false);
        add(c, "CronJob", w.cronjobs, false);
        add(c, "Pod", s.pods, true);
        if (c == Category::workloads) {
            add(c, "Job", s.jobs, false);
            add(c, "PodDisruptionBudget", w.pdbs, false);
        }
    }
    auto& security = lists[static_cast<std::size_t>(Category::security)];
    for (const auto& tls : s.tls_secrets)
        if (!namespace_excluded(tls.namespace_, in.excluded))
            security.push_back({"Secret/" + tls.namespace_ + "/" + tls.name, &tls.namespace_});
    add(Category::pods, "Pod", s.pods, false);
    add(Category::nodes, "Node", s.nodes, false);
    add(Category::network, "Service", w.services, false);
    add(Category::storage, "PersistentVolumeClaim", s.pvcs, false);

    // 6. Category scores; namespaces collect from every category.
    std::map<std::string, NamespaceAccumulator> namespaces;
    double weighted = 0;
    int weights = 0;
    for (Category c : all_categories) {
        auto index = static_cast<std::size_t>(c);
        CategoryScore entry;
        entry.category = c;
        entry.unchecked = has_category(in.unchecked, c);
        std::unordered_set<std::string_view> met;
        double sum = 0;
        std::uint64_t objects = 0;
        for (const auto& counted : lists[index]) {
            if (!met.insert(counted.key).second)
                continue;
            ++objects;
            double factor = 1.0;
            int kind = 0; // 1 critical, 2 warning
            if (auto it = worst[index].find(counted.key); it != worst[index].end()) {
                if (it->second == Severity::critical) {
                    factor = 0.0;
                    kind = 1;
                    ++entry.critical;
                } else if (it->second == Severity::warning) {
                    factor = 0.6;
                    kind = 2;
                    ++entry.warnings;
                }
            }
            sum += factor;
            if (counted.namespace_) {
                auto& acc = namespaces[*counted.namespace_];
                acc.sum += factor;
                ++acc.objects;
                acc.critical += kind == 1;
                acc.warnings += kind == 2;
            }
        }
        entry.objects = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(objects, std::numeric_limits<std::uint32_t>::max()));
        if (entry.objects > 0 && !entry.unchecked) {
            entry.score = rounded_score(100.0 * sum / static_cast<double>(entry.objects));
            weighted += *entry.score * category_weight[index];
            weights += category_weight[index];
        }
        report.categories.push_back(entry);
    }
    report.score = weights == 0 ? 100 : rounded_score(weighted / weights);
    report.grade = grade_of(report.score);

    // 9. Groups by (rule, title), then by severity, size and title.
    std::map<std::pair<std::string_view, std::string_view>, FindingGroup> groups;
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
    std::stable_sort(report.groups.begin(), report.groups.end(),
                     [](const FindingGroup& a, const FindingGroup& b) {
                         if (a.severity != b.severity)
                             return severity_rank(a.severity) < severity_rank(b.severity);
                         if (a.items.size() != b.items.size())
                             return a.items.size() > b.items.size();
                         return a.title < b.title;
                     });

    // 10. Namespaces: worst first.
    for (const auto& [name, acc] : namespaces)
        report.namespaces.push_back(
            {name, rounded_score(100.0 * acc.sum / std::max<std::uint32_t>(acc.objects, 1)),
             acc.critical, acc.warnings});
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
