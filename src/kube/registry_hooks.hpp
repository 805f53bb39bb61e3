// Hands the cluster registry what it needs of cluster access: the connection test of a context
// being imported, the probe of a registered cluster through the standard pool, and forgetting
// a cluster's clients, discovery and watches.
#pragma once

namespace velor::clusters {
class ClusterHooks;
}

namespace velor::kube {

void install_registry_hooks(clusters::ClusterHooks& hooks);

} // namespace velor::kube
