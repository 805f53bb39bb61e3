/*
 * Decides whether a change may go to a cluster, in a fixed order: read-only refuses even a dry
 * run; a dry run or a cluster without confirmChanges passes; otherwise a confirmation must be
 * present, and only on prod must it match the name.
 */
#include "clusters/guard.hpp"

#include "account/rules.hpp"

namespace velor::clusters {

Status guard_cluster_change(const ClusterRecord& record, bool dry_run,
                            std::optional<std::string_view> confirmation) {
    if (record.read_only)
        return AppError::make(ErrorCode::forbidden, "This cluster is opened read-only.")
            .with_hint("Turn off read-only in the cluster settings to make changes.");
    if (dry_run || !record.confirm_changes)
        return ok_status();
    if (!confirmation)
        return AppError::make(ErrorCode::forbidden, "Changes on this cluster need confirmation.");
    if (record.environment != Environment::prod)
        return ok_status();
    // The name is compared case-sensitively after account::trim_white_space; on other environments
    // any confirmation, even an empty one, has already passed.
    if (account::trim_white_space(*confirmation) != record.name)
        return AppError::make(ErrorCode::forbidden,
                              "Type the cluster name to confirm a change on PROD.");
    return ok_status();
}

} // namespace velor::clusters
