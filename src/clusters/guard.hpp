// The rule every change command passes before it sends anything to a cluster: a read-only
// cluster accepts no change, and a cluster that asks for confirmation accepts one only with a
// confirmation text, which on prod must be the cluster's own name.
#pragma once

#include <optional>
#include <string_view>

#include "clusters/record.hpp"
#include "error.hpp"

namespace velor::clusters {

// Pure: reads only readOnly, confirmChanges, environment and name. An absent confirmation
// differs from an empty one.
Status guard_cluster_change(const ClusterRecord& record, bool dry_run,
                            std::optional<std::string_view> confirmation);

} // namespace velor::clusters
