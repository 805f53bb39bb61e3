// What every rule shares: tolerant reads of object members (a missing or wrongly typed member
// reads as absent), the finding builder and its ids, rule categories, time texts, and the
// workload checks that more than one rule family uses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/compact_json.hpp"
#include "common/rfc3339.hpp"
#include "diagnostics/records.hpp"
#include "diagnostics/snapshot.hpp"

namespace velor::diagnostics {

using View = common::JsonView;
using Path = std::initializer_list<std::string_view>;

// The member at the end of the path; none when a step is missing or not an object.
View at(View value, Path path);
View object_at(View value, Path path); // only an object
View array_at(View value, Path path);  // only an array
std::optional<std::string> text_at(View value, Path path);
std::string text_or_empty(View value, Path path);
// True only for a string member equal to `text` (no copy of the member).
bool text_is(View value, Path path, std::string_view text);
std::optional<std::int64_t> int_at(View value, Path path); // integers only
bool true_at(View value, Path path);                       // the boolean true
std::optional<common::UtcTime> time_at(View value, Path path);

// A pod that no other object owns (no ownerReferences).
bool standalone_pod(View pod);

Category rule_category(std::string_view rule);
std::string object_key(const ObjectRef& object);
ObjectRef object_ref(std::string_view kind, View object);
Fact new_fact(std::string label, std::string value);
Finding new_finding(std::string_view rule, Severity severity, const ObjectRef& object,
                    std::optional<std::string> container, std::string title, std::string detail,
                    std::string suggestion, std::vector<Fact> facts);

// A finding with an id the rule makes itself (the state rules' ids never fall back to the key).
Finding finding_with_id(std::string id, std::string_view rule, Severity severity, ObjectRef object,
                        std::optional<std::string> container, std::string title, std::string detail,
                        std::string suggestion, std::vector<Fact> facts,
                        std::optional<std::string> since = std::nullopt);

// RFC 3339 in UTC with "Z", fraction digits only when not zero.
std::string instant_text(const common::UtcTime& time);
// "42 s", "3 min", "5 h", "2 d".
std::string age_text(const common::UtcTime& now, std::int64_t earlier_seconds);
// "YYYY-MM-DD" of the instant in UTC.
std::string date_text(std::int64_t seconds);

std::string normalize_image_registry(std::string_view image);
inline constexpr std::string_view default_image_registry = "docker.io";

bool accepts_finding(const std::vector<health::Acceptance>& acceptances, std::string_view today,
                     std::uint32_t& counter, const Finding& finding);

Objects pods_matching_selector(const Objects& pods, std::string_view namespace_,
                               const std::vector<std::pair<std::string, std::string>>& selector);

struct MissingRef {
    std::string kind;
    std::string name;
    auto operator<=>(const MissingRef&) const = default;
};
void record_missing_ref(std::string_view namespace_, std::vector<MissingRef>& missing,
                        const std::optional<KeySet>& known, std::string_view kind,
                        std::string_view name, bool optional);

void check_ready_replicas(Findings& findings, std::string_view kind, View object,
                          std::int32_t wanted, std::int32_t ready);
void check_pdb_coverage(const Objects& pdbs, std::unordered_set<std::string>& reported,
                        Findings& findings, std::string_view kind, View object,
                        std::int32_t replicas, View template_labels);
// Whether a PodDisruptionBudget's selector matches the labels.
bool selector_matches(View selector, View labels);

// Severity order: critical first.
inline int severity_rank(Severity s) {
    return static_cast<int>(s);
}
inline Severity more_severe(Severity a, Severity b) {
    return severity_rank(a) <= severity_rank(b) ? a : b;
}

} // namespace velor::diagnostics
