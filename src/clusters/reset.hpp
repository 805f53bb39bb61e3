// The cluster list's part of the break-glass account reset: what the account protected must
// not outlive it, so the reset removes every stored kubeconfig and clusters.json, and each
// removed cluster's live state (clients, watches, sessions) is forgotten.
#pragma once

#include <memory>

namespace velor {
class App;
namespace account {
class ResetHooks;
}
} // namespace velor

namespace velor::clusters {

// Adds "the stored kubeconfigs" and "the cluster list" to the reset steps of the account.
void add_cluster_reset_hooks(account::ResetHooks& hooks, const std::shared_ptr<App>& app);

} // namespace velor::clusters
