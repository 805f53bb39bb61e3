// Small object fixtures for the rule tables: cached objects made from JSON and a snapshot at a
// fixed instant.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/records.hpp"
#include "diagnostics/snapshot.hpp"

namespace velor::diagnostics::testing {

using Json = nlohmann::json;

// Helpers that build the inputs the diagnostics tests share. JSON becomes immutable cached
// objects, and snapshots are pinned to the instant in now_seconds. Timestamps are written relative
// to that instant, so every age a rule sees is an exact number of seconds. Metadata and pod
// builders give default names, namespaces and uids so that tests can predict finding ids. Findings
// reduce to their ids or rules so that one vector comparison checks both content and order.
inline Object object(Json json) {
    return std::make_shared<const kube::WatchedObject>(std::move(json), false);
}

inline Objects objects(const std::vector<Json>& items) {
    Objects out;
    for (const auto& item : items)
        out.push_back(object(item));
    return out;
}

// 2025-06-01T12:00:00Z
inline constexpr std::int64_t now_seconds = 1748779200;

// Gives the RFC 3339 text for that many seconds before now_seconds; for example, 3600 is exactly
// one hour old.
inline std::string at_offset(std::int64_t seconds_before_now) {
    auto text = common::format_rfc3339(common::UtcTime{now_seconds - seconds_before_now, 0},
                                       common::FractionDigits::none);
    return *text;
}

inline EngineSnapshot snapshot_at() {
    EngineSnapshot s;
    s.now = common::UtcTime{now_seconds, 0};
    return s;
}

// An empty ns leaves out "namespace", which is how nodes and other cluster-scoped objects are
// built. An empty uid becomes "uid-" plus the name, so a pod "p" gets "uid-p".
inline Json meta(const std::string& name, const std::string& ns = "team",
                 const std::string& uid = "") {
    Json m = {{"name", name}, {"uid", uid.empty() ? "uid-" + name : uid}};
    if (!ns.empty())
        m["namespace"] = ns;
    return m;
}

// extra_status is merged over the defaults, so it can replace "phase" (for example with "Pending"
// or "Failed") or add conditions and reasons.
inline Json pod(const std::string& name, Json statuses, Json extra_status = Json::object()) {
    Json status = {{"phase", "Running"}, {"containerStatuses", std::move(statuses)}};
    status.update(extra_status);
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", meta(name)},
            {"spec", {{"containers", {{{"name", "app"}, {"image", "app:1"}}}}}},
            {"status", status}};
}

inline std::vector<std::string> ids_of(const Findings& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings)
        out.push_back(f.id);
    return out;
}

inline std::vector<std::string> rules_of(const Findings& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings)
        out.push_back(f.rule);
    return out;
}

} // namespace velor::diagnostics::testing
