// The connection test of an import session's context and the health probe of a registered
// cluster, each bounded by the hooks' deadline (25 seconds).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "clusters/health.hpp"
#include "clusters/hooks.hpp"
#include "error.hpp"
#include "kubeconfig/inspect.hpp"

namespace velor::clusters {

// timeout "The cluster did not answer in time." with the hint on VPN and proxies.
AppError probe_timeout_error();

// A fresh client from the context (no pool) and its probe, both under the deadline.
boost::asio::awaitable<Result<ClusterHealth>>
test_cluster_context(const ClusterHooks& hooks, kubeconfig::UsableContext context);

// The standard pool's client (not under the deadline), then its probe under the deadline. A
// failed probe leaves the pool alone.
boost::asio::awaitable<Result<ClusterHealth>>
probe_registered_cluster(const ClusterHooks& hooks, ClusterAccessStates states, std::string id);

} // namespace velor::clusters
