// The diagnostics engine of one cluster: sixteen watches feed its caches, a 1 s tick rebuilds
// its state when something changed, a 60 s tick samples volume usage, and each new state is
// published on the cluster's state channel. It runs until it is aborted or nobody listens.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "diagnostics/pvc_usage.hpp"
#include "diagnostics/records.hpp"
#include "health/settings.hpp"
#include "kube/client.hpp"
#include "kube/shared.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace velor::diagnostics {

struct EngineInputs {
    kube::KubeClient client; // from the watch pool
    std::string cluster_id;
    kube::SharedWatchRegistryRef shared_watches;
    runtime::WatchSender<DiagnosticsState> sender;
    std::shared_ptr<health::HealthSettings> health; // may be null
    runtime::Clock* clock = &runtime::system_clock();
    runtime::Duration usage_request_limit = diagnostics::usage_request_limit; // per node
};

// Publishes through `token`: a replaced engine sends nothing once its abort has returned.
boost::asio::awaitable<void> run_diagnostics_engine(EngineInputs inputs, runtime::AbortToken token);

} // namespace velor::diagnostics
