// Entries for things that are not Kubernetes objects: the cluster records themselves (their
// protections, removal, re-import and export), Helm releases and accepted health findings.
// They share one pseudo API group on the program's own domain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audit/entry.hpp"

namespace velor::audit {

inline constexpr std::string_view pseudo_api_group = "velor.dev";
inline constexpr std::string_view pseudo_api_version = "v1";

// A Helm release and an accepted finding as audit objects (kinds HelmRelease and
// HealthAcceptance).
AuditObject helm_release_object(std::string_view namespace_, std::string_view release);
AuditObject health_acceptance_object(std::optional<std::string_view> namespace_,
                                     std::string_view rule_id);

// An entry for a Helm release change (force false).
AuditEntry new_helm_audit_entry(const AuditCluster& cluster, std::string_view action,
                                std::string_view namespace_, std::string_view release,
                                std::string change_hash, std::optional<ErrorCode> error);

// The protections of a cluster record: what the change guard looks at.
struct ClusterProtection {
    Environment environment = Environment::prod;
    bool read_only = false;
    bool confirm_changes = false;
    bool operator==(const ClusterProtection&) const = default;
};

// "cluster-protect": the protections changed from `before` to `after` (the cluster given is the
// record as it was before the change). Callers write it only when the two differ.
AuditEntry cluster_protection_entry(const AuditCluster& cluster, const ClusterProtection& before,
                                    const ClusterProtection& after, std::optional<ErrorCode> error);
// "cluster-remove".
AuditEntry cluster_removal_entry(const AuditCluster& cluster, std::optional<ErrorCode> error);
// "cluster-reimport": the stored kubeconfig replaced by the context `context` at `server`.
AuditEntry cluster_reimport_entry(const AuditCluster& cluster, std::string_view context,
                                  std::string_view server, std::optional<ErrorCode> error);
// "cluster-export": the cluster's kubeconfig written to `file`.
AuditEntry cluster_export_entry(const AuditCluster& cluster, std::string_view file,
                                std::optional<ErrorCode> error);

} // namespace velor::audit
