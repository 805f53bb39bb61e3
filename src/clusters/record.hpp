// A registered cluster as the program knows it (ClusterRecord) and its JSON forms: the compact
// one of command results and the pretty one inside clusters.json, both with the thirteen keys in
// declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/entry.hpp"
#include "common/json_write.hpp"
#include "common/outcome.hpp"

namespace velor::clusters {

// The four protection classes; one enum shared with the audit entries.
using Environment = audit::Environment;
using audit::environment_from_name;
using audit::environment_name;

inline constexpr std::array<std::string_view, 4> environment_words{"prod", "preprod", "test",
                                                                   "vyn"};

struct ClusterRecord {
    std::string id;
    std::string name;
    Environment environment = Environment::prod;
    std::optional<std::string> color;
    std::optional<std::string> default_namespace;
    bool confirm_changes = false;
    bool read_only = false;
    std::string kubeconfig_file;
    std::string context;
    std::string server;
    std::uint32_t order = 0;
    std::optional<std::string> argocd_url;
    std::optional<std::string> group;

    bool operator==(const ClusterRecord&) const = default;
};

// The record as an ordered object (absent optional members as null).
common::OrderedJson cluster_record_json(const ClusterRecord& record);
// Compact texts for command results.
std::string write_cluster_record(const ClusterRecord& record);
std::string write_cluster_records(const std::vector<ClusterRecord>& records);

// Reads shapes and types only: the value rules apply when a record is changed. Other keys are
// ignored; optional keys may be missing or null.
common::Outcome<ClusterRecord> read_cluster_record(const nlohmann::json& value);

} // namespace velor::clusters
