// The cluster probe: whether a connected cluster answers and what it is (version, platform,
// latency of the version request, node count) with the trust and path facts of its context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "clusters/health.hpp"
#include "error.hpp"
#include "kube/client.hpp"
#include "runtime/clock.hpp"

namespace velor::kube {

using clusters::ClusterHealth;

boost::asio::awaitable<Result<ClusterHealth>>
probe_cluster(const ConnectedClient& connected, runtime::Clock& clock = runtime::system_clock());

} // namespace velor::kube
