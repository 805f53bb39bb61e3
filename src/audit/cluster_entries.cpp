/*
 * Builds audit entries for things that are not Kubernetes objects, all through new_audit_entry and
 * so with force false. Cluster entries name the cluster's own id as the object, with no namespace,
 * and hash a small change value made here: protections before and after, the removed id, the
 * re-import context and server, or the export file. Helm entries take a hash the caller has
 * already computed.
 */
#include "audit/cluster_entries.hpp"

#include "audit/change_hash.hpp"

namespace velor::audit {

namespace {

AuditObject cluster_object(const AuditCluster& cluster) {
    return {pseudo_api_group, pseudo_api_version, "Cluster", cluster.id, std::nullopt};
}

// The environment is written by name, so the hash depends on the name text, not on the enum's
// numeric value.
nlohmann::json protection_json(const ClusterProtection& protection) {
    return {{"environment", environment_name(protection.environment)},
            {"readOnly", protection.read_only},
            {"confirmChanges", protection.confirm_changes}};
}

AuditEntry cluster_entry(const AuditCluster& cluster, std::string_view action,
                         const nlohmann::json& change, std::optional<ErrorCode> error) {
    // The change is hashed through change_hash, so key order does not matter and equal changes
    // give equal hashes.
    return new_audit_entry(cluster, action, cluster_object(cluster), change_hash(change), error);
}

} // namespace

AuditObject helm_release_object(std::string_view namespace_, std::string_view release) {
    return {pseudo_api_group, pseudo_api_version, "HelmRelease", release, namespace_};
}

AuditObject health_acceptance_object(std::optional<std::string_view> namespace_,
                                     std::string_view rule_id) {
    return {pseudo_api_group, pseudo_api_version, "HealthAcceptance", rule_id, namespace_};
}

AuditEntry new_helm_audit_entry(const AuditCluster& cluster, std::string_view action,
                                std::string_view namespace_, std::string_view release,
                                std::string change_hash, std::optional<ErrorCode> error) {
    return new_audit_entry(cluster, action, helm_release_object(namespace_, release),
                           std::move(change_hash), error);
}

AuditEntry cluster_protection_entry(const AuditCluster& cluster, const ClusterProtection& before,
                                    const ClusterProtection& after,
                                    std::optional<ErrorCode> error) {
    // Both states go into the hash, so flipping readOnly on and off again gives two different
    // hashes.
    nlohmann::json change = {{"from", protection_json(before)}, {"to", protection_json(after)}};
    return cluster_entry(cluster, "cluster-protect", change, error);
}

AuditEntry cluster_removal_entry(const AuditCluster& cluster, std::optional<ErrorCode> error) {
    // The change holds only the id, so every removal of the same cluster hashes the same.
    return cluster_entry(cluster, "cluster-remove", {{"id", cluster.id}}, error);
}

AuditEntry cluster_reimport_entry(const AuditCluster& cluster, std::string_view context,
                                  std::string_view server, std::optional<ErrorCode> error) {
    return cluster_entry(cluster, "cluster-reimport", {{"context", context}, {"server", server}},
                         error);
}

AuditEntry cluster_export_entry(const AuditCluster& cluster, std::string_view file,
                                std::optional<ErrorCode> error) {
    return cluster_entry(cluster, "cluster-export", {{"file", file}}, error);
}

} // namespace velor::audit
