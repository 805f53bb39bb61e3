// The health report: findings the user excluded or accepted are hidden, six categories and
// every namespace are scored by the share of healthy objects, the categories are weighed into
// one score with a letter grade, and the visible findings are grouped by rule. Pure.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "diagnostics/records.hpp"
#include "diagnostics/snapshot.hpp"

namespace velor::diagnostics {

using CategorySet = std::bitset<6>;

inline void add_category(CategorySet& set, Category c) {
    set.set(static_cast<std::size_t>(c));
}
inline bool has_category(const CategorySet& set, Category c) {
    return set.test(static_cast<std::size_t>(c));
}

bool namespace_excluded(std::string_view namespace_, const std::vector<std::string>& patterns);

std::string grade_of(std::uint8_t score);

// The objects each category scores, by key ("Kind/namespace/name"), and how many of them each
// namespace has over all categories. A key added twice counts once.
class ScoredObjects {
public:
    void add(Category category, std::string key, const std::optional<std::string>& namespace_);
    void remove(Category category, const std::string& key);
    std::size_t size(Category category) const { return keys_[index(category)].size(); }
    // The namespace of a scored key (none for a cluster-scoped object); null when not scored.
    const std::optional<std::string>* find(Category category, const std::string& key) const;
    const std::map<std::string, std::uint32_t>& namespaces() const { return namespaces_; }

private:
    struct Entry {
        std::optional<std::string> namespace_;
        std::uint32_t copies = 0;
    };
    static std::size_t index(Category c) { return static_cast<std::size_t>(c); }
    std::array<std::unordered_map<std::string, Entry>, 6> keys_;
    std::map<std::string, std::uint32_t> namespaces_;
};

// How a pod is scored: in pods, and a standalone one (no owner) also in workloads and
// security; nothing for a pod of an excluded namespace.
void add_scored_pod(ScoredObjects& scored, const kube::WatchedObject& pod,
                    const std::vector<std::string>& excluded);
void remove_scored_pod(ScoredObjects& scored, const kube::WatchedObject& pod,
                       const std::vector<std::string>& excluded);

struct ReportInputs {
    const Findings& findings;
    const EngineSnapshot& snapshot;
    const WorkloadSnapshot& workloads;
    const std::vector<std::string>& excluded;
    const std::vector<health::Acceptance>& acceptances;
    std::string today;
    CategorySet unchecked;
    std::vector<TrendPoint> trend;
    // The pods as scored so far (kept between rebuilds); null: score the snapshot's pods.
    const ScoredObjects* pods = nullptr;
};

HealthReport build_health_report(const ReportInputs& in);

} // namespace velor::diagnostics
