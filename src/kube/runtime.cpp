/*
 * Builds the runtime's pools and shared tables around one clock, and removes one cluster from all
 * of them. The standard pool reads with a 15 s timeout. The watch and stream pools allow 300 s,
 * and only the stream pool passes false as its second flag.
 */
#include "kube/runtime.hpp"

#include "diagnostics/hub.hpp"

namespace velor::kube {

namespace {
constexpr auto standard_read_timeout = std::chrono::seconds(15);
constexpr auto long_read_timeout = std::chrono::seconds(300);
} // namespace

ClusterRuntime::ClusterRuntime(runtime::Clock& clock)
    : standard_pool_(standard_read_timeout, true, clock),
      watch_pool_(long_read_timeout, true, clock), stream_pool_(long_read_timeout, false, clock),
      discovery_(clock),
      shared_watches_(std::make_shared<SharedWatchRegistry>(SharedWatchSettings{&clock})),
      diagnostics_(std::make_shared<diagnostics::DiagnosticsHub>()) {}

// Clears the three pools, discovery, shared watches and diagnostics, then ends the cluster's
// shells, port forwards and terminals.
void forget_cluster(ClusterRuntime& runtime, std::string_view cluster_id) {
    const std::string id(cluster_id);
    runtime.standard_pool().remove(id);
    runtime.watch_pool().remove(id);
    runtime.stream_pool().remove(id);
    runtime.discovery().forget(id);
    runtime.shared_watches()->forget_cluster(id);
    runtime.diagnostics().forget_cluster(id);
    runtime.shells().end_cluster(id);
    runtime.port_forwards().end_cluster(id);
    runtime.terminals().end_cluster(id);
}

} // namespace velor::kube
