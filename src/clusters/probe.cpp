/*
 * Both entry points check their hook slot first and fail with an internal error when cluster
 * access registered none. The work is then run through with_timeout using the hooks' deadline and
 * clock, and a missed deadline becomes probe_timeout_error, while the work's own errors pass
 * through unchanged. For a registered cluster only the probe is bounded, not the fetching of the
 * pooled client.
 */
#include "clusters/probe.hpp"

#include "runtime/select.hpp"

namespace velor::clusters {

namespace {

// Cluster access registers these hooks; a build without it says so plainly.
AppError access_missing() {
    return AppError::make(ErrorCode::internal, "Cluster access is not available in this build.")
        .with_hint(internal_hint);
}

runtime::Clock& clock_of(const ClusterHooks& hooks) {
    // A clock set in the hooks drives the deadline, so a test clock can trigger a timeout without
    // waiting.
    return hooks.clock ? *hooks.clock : runtime::system_clock();
}

boost::asio::awaitable<Result<ClusterHealth>>
bounded(const ClusterHooks& hooks, boost::asio::awaitable<Result<ClusterHealth>> work) {
    auto outcome =
        co_await runtime::with_timeout(std::move(work), hooks.probe_deadline, clock_of(hooks));
    // An empty outcome means the deadline passed; a finished work item, success or error, is
    // returned as is.
    if (!outcome)
        co_return probe_timeout_error();
    co_return std::move(*outcome);
}

} // namespace

AppError probe_timeout_error() {
    return AppError::make(ErrorCode::timeout, "The cluster did not answer in time.")
        .with_hint("Check VPN and network access to the API server, or whether a proxy is "
                   "required.");
}

boost::asio::awaitable<Result<ClusterHealth>>
test_cluster_context(const ClusterHooks& hooks, kubeconfig::UsableContext context) {
    if (!hooks.access.test_context)
        co_return access_missing();
    co_return co_await bounded(hooks, hooks.access.test_context(std::move(context)));
}

boost::asio::awaitable<Result<ClusterHealth>>
probe_registered_cluster(const ClusterHooks& hooks, ClusterAccessStates states, std::string id) {
    if (!hooks.access.pooled_probe)
        co_return access_missing();
    // Fetching the pooled client happens outside bounded, so its time does not count against the
    // deadline; its error is returned unchanged.
    auto probe = co_await hooks.access.pooled_probe(states, std::move(id));
    if (!probe.ok())
        co_return std::move(probe).error();
    // Only the call of the bound probe runs under the deadline.
    co_return co_await bounded(hooks, (*probe)());
}

} // namespace velor::clusters
