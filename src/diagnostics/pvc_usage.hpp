// Volume usage from the kubelet statistics of every node (through the API server's node proxy),
// at most 4 nodes at a time and 5 s per request; nodes that fail add nothing.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/compact_json.hpp"
#include "diagnostics/snapshot.hpp"
#include "kube/client.hpp"
#include "runtime/clock.hpp"

namespace velor::diagnostics {

// The claims' volumes of one node's summary, in document order.
std::vector<PvcUsage> parse_pvc_usage(common::JsonView summary);

inline constexpr runtime::Duration usage_request_limit = std::chrono::seconds(5);

// Reads every named node once, each within `limit`; the entries of all nodes, nodes in the
// order they answered.
boost::asio::awaitable<std::vector<PvcUsage>> read_pvc_usage(
    kube::KubeClient client, std::vector<std::string> nodes,
    runtime::Duration limit = usage_request_limit);

} // namespace velor::diagnostics
