/*
 * Maps cluster records to their audit fields and appends cluster audit entries. The append does
 * nothing when the application holds no AuditLog state.
 */
#include "clusters/audit.hpp"

#include "audit/steps.hpp"
#include "audit_log.hpp"
#include "lib.hpp"

namespace velor::clusters {

audit::AuditCluster audit_cluster_of(const ClusterRecord& record) {
    return {record.id, record.name, record.environment};
}

audit::ClusterProtection protection_of(const ClusterRecord& record) {
    return {record.environment, record.read_only, record.confirm_changes};
}

boost::asio::awaitable<void> record_cluster_audit(App& app, audit::AuditEntry entry) {
    auto log = app.state<AuditLog>();
    if (!log)
        co_return;
    // Copied before the move for the failure log. Unlike record_change_entry, this logs the
    // cluster id under the default target.
    std::string cluster = entry.cluster_id;
    auto appended =
        co_await audit::append_audit_entry(*log, std::move(entry), app.runtime().blocking_pool());
    if (!appended.ok())
        audit::log_audit_append_failure(appended.error(), cluster);
}

} // namespace velor::clusters
