// Creating and server-side applying one object from a manifest the user wrote (or an approved
// assistant proposal): the manifest checks, the change guard, the audit steps and the request.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "audit_log.hpp"
#include "clusters/record.hpp"
#include "error.hpp"
#include "kube/client.hpp"
#include "kube/target.hpp"

namespace velor::kube {

struct ManifestOptions {
    std::optional<std::string> confirmation;
    std::optional<std::string> action; // the audit action; "create" or "apply" when absent
    bool dry_run = false;
    bool force = false; // apply only: take over fields another manager owns
    bool create = true; // false: server-side apply
};

// Where a change's audit entry goes, and the pool its file work runs on.
struct ChangeAudit {
    const AuditLog& log;
    boost::asio::thread_pool& pool;
};

// Refuses a Secret body whose data holds an empty value: that is what a Secret shown by this
// program carries in place of each hidden value, and sending it would erase the value.
Status check_secret_apply(const nlohmann::json& manifest);

// The object checked and completed for the kind: apiVersion and kind filled in or compared,
// metadata.name and metadata.namespace checked, a Secret's hidden values refused, managed
// fields and status dropped. It is the body that is sent and hashed.
Result<nlohmann::json> prepare_manifest(nlohmann::json manifest, const WatchTarget& kind);

// One POST (create) or server-side apply PATCH with the field manager "velor"; dry runs with
// dryRun=All; force only when asked. The answer sanitised for display. No checks, no audit.
boost::asio::awaitable<Result<nlohmann::json>>
create_or_apply_object(const KubeClient& client, const WatchTarget& kind, const std::string& name,
                       const std::optional<std::string>& namespace_, const nlohmann::json& body,
                       bool create, bool dry_run, bool force);

// The whole change: checks, guard, audit check, request, audit entry (none for a dry run).
boost::asio::awaitable<Result<nlohmann::json>>
create_or_apply_manifest(const KubeClient& client, nlohmann::json manifest,
                         const clusters::ClusterRecord& cluster, const WatchTarget& kind,
                         const ManifestOptions& options, ChangeAudit audit);

} // namespace velor::kube
