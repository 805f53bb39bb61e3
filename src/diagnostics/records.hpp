// The records a diagnostics engine publishes: findings, the health report, the engine's state,
// and the compact event text that every subscriber sends for a state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "health/settings.hpp"

namespace velor::diagnostics {

enum class Severity : std::uint8_t { critical, warning, info };
enum class Category : std::uint8_t { workloads, pods, nodes, network, storage, security };

inline constexpr Category all_categories[] = {Category::workloads, Category::pods,
                                              Category::nodes,     Category::network,
                                              Category::storage,   Category::security};

std::string_view severity_name(Severity severity);
std::string_view category_name(Category category);

// The object a finding is about.
struct ObjectRef {
    std::string kind;
    std::optional<std::string> namespace_; // none for cluster-scoped objects
    std::string name;
    std::string uid; // may be empty
    bool operator==(const ObjectRef&) const = default;
};

struct Fact {
    std::string label;
    std::string value;
    bool operator==(const Fact&) const = default;
};

struct Finding {
    std::string id;
    std::string rule;
    Severity severity = Severity::info;
    ObjectRef object;
    std::optional<std::string> container;
    std::string title;
    std::string detail;
    std::string suggestion;
    std::vector<Fact> facts;
    std::optional<std::string> since;
    bool operator==(const Finding&) const = default;
};

struct CategoryScore {
    Category category = Category::workloads;
    std::optional<std::uint8_t> score;
    std::uint32_t objects = 0;
    std::uint32_t critical = 0;
    std::uint32_t warnings = 0;
    bool unchecked = false;
    bool operator==(const CategoryScore&) const = default;
};

struct GroupItem {
    std::string id;
    ObjectRef object;
    std::optional<std::string> container;
    std::string detail;
    bool operator==(const GroupItem&) const = default;
};

struct FindingGroup {
    std::string rule;
    std::string title;
    Severity severity = Severity::info;
    Category category = Category::workloads;
    std::string suggestion;
    std::vector<GroupItem> items;
    bool operator==(const FindingGroup&) const = default;
};

struct NamespaceScore {
    std::string namespace_;
    std::uint8_t score = 0;
    std::uint32_t critical = 0;
    std::uint32_t warnings = 0;
    bool operator==(const NamespaceScore&) const = default;
};

using health::TrendPoint;

struct HealthReport {
    std::uint8_t score = 100;
    std::string grade = "A";
    std::vector<CategoryScore> categories;
    std::vector<FindingGroup> groups;
    std::vector<NamespaceScore> namespaces;
    std::uint32_t accepted = 0;
    std::vector<std::string> excluded;
    std::vector<TrendPoint> trend;
    bool operator==(const HealthReport&) const = default;
};

using Findings = std::vector<Finding>;

// What one engine publishes; the findings and the report are shared by every subscriber.
struct DiagnosticsState {
    std::shared_ptr<const Findings> findings = std::make_shared<const Findings>();
    bool ready = false;
    std::optional<AppError> error;
    std::shared_ptr<const HealthReport> health;
};

// Equal as the publication test sees it: errors compare by message only.
bool same_state(const DiagnosticsState& a, const DiagnosticsState& b);

// {"type":"findings","findings":[...],"ready":...,"error":...,"health":...}, compact.
std::string write_diagnostics_event(const DiagnosticsState& state);

} // namespace velor::diagnostics
