// Changing a registered cluster through a partial update, and keeping a cluster's environment in
// line with the custom environment its group label names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clusters/preferences_view.hpp"
#include "clusters/record.hpp"
#include "clusters/registry.hpp"
#include "common/outcome.hpp"

namespace velor::clusters {

// Every member optional: none (missing or null) leaves it unchanged.
struct ClusterUpdate {
    std::optional<std::string> name;
    std::optional<Environment> environment;
    std::optional<std::string> color;
    std::optional<std::string> default_namespace;
    std::optional<bool> confirm_changes;
    std::optional<bool> read_only;
    std::optional<std::uint32_t> order;
    std::optional<std::string> argocd_url;
    std::optional<std::string> group;
};

common::Outcome<ClusterUpdate> read_cluster_update(const nlohmann::json& value);

// The record before the change and as saved.
struct UpdatedCluster {
    ClusterRecord before;
    ClusterRecord after;
};

// One load-change-save cycle: the members applied in a fixed order, each checked before it is
// stored; the first refusal ends the call with nothing saved.
Result<UpdatedCluster> update_cluster(const ClusterRegistry& registry, std::string_view id,
                                      const ClusterUpdate& patch);

// When the record's group names a custom environment whose protection gives another
// environment, saves that environment (and, for prod, confirmChanges) in a cycle of its own.
// The preferences are read without the registry lock.
Result<ClusterRecord> apply_custom_environment(const ClusterRegistry& registry,
                                               const PreferencesStore& prefs, ClusterRecord record);

} // namespace velor::clusters
