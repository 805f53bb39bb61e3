// The audit entries of changes to the cluster records themselves: their protections, removal,
// re-import and export.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "audit/cluster_entries.hpp"
#include "clusters/record.hpp"

namespace velor {
class App;
}

namespace velor::clusters {

audit::AuditCluster audit_cluster_of(const ClusterRecord& record);
audit::ClusterProtection protection_of(const ClusterRecord& record);

// Appends the entry to the application's audit log on the blocking pool; a failure is logged
// and never changes the command's result.
boost::asio::awaitable<void> record_cluster_audit(App& app, audit::AuditEntry entry);

} // namespace velor::clusters
