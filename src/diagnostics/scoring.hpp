// The health report: findings the user excluded or accepted are hidden, six categories and
// every namespace are scored by the share of healthy objects, the categories are weighed into
// one score with a letter grade, and the visible findings are grouped by rule. Pure.
#pragma once

#include <bitset>
#include <string>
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

struct ReportInputs {
    const Findings& findings;
    const EngineSnapshot& snapshot;
    const WorkloadSnapshot& workloads;
    const std::vector<std::string>& excluded;
    const std::vector<health::Acceptance>& acceptances;
    std::string today;
    CategorySet unchecked;
    std::vector<TrendPoint> trend;
};

HealthReport build_health_report(const ReportInputs& in);

} // namespace velor::diagnostics
