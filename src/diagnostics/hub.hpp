// The diagnostics part of the cluster runtime: one engine per cluster, shared by every
// subscription of that cluster, and the table of subscriptions. When the last subscription of
// a cluster ends, its engine lingers for 60 s so that a quick return finds it running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "diagnostics/pvc_usage.hpp"
#include "diagnostics/records.hpp"
#include "health/settings.hpp"
#include "kube/client.hpp"
#include "kube/shared.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace velor::diagnostics {

using StateReceiver = runtime::WatchReceiver<DiagnosticsState>;
// A subscriber's task body: reads the cluster's states from the receiver.
using SubscriberBody =
    std::function<boost::asio::awaitable<void>(StateReceiver receiver, runtime::AbortToken token)>;

// The sending loop of a page's subscription: the current state at once, then every newer one,
// each as its event text; ends when a send fails or the engine's channel closes.
boost::asio::awaitable<void> send_states(StateReceiver receiver,
                                         std::function<bool(std::string text)> send);

class DiagnosticsHub;

// The assistant's look at a cluster: makes sure the cluster's engine runs and registers a
// subscription whose task hands the engine's first ready state to `reply` once. The caller
// ends the subscription with unsubscribe when it has its answer (or gives up waiting).
Result<std::uint32_t> diagnostics_snapshot(
    DiagnosticsHub& hub, boost::asio::any_io_executor executor, const std::string& cluster_id,
    const kube::KubeClient& client, const kube::SharedWatchRegistryRef& shared_watches,
    std::shared_ptr<health::HealthSettings> health, runtime::OneshotSender<DiagnosticsState> reply);

class DiagnosticsHub : public std::enable_shared_from_this<DiagnosticsHub> {
public:
    DiagnosticsHub() = default;
    DiagnosticsHub(const DiagnosticsHub&) = delete;
    DiagnosticsHub& operator=(const DiagnosticsHub&) = delete;
    ~DiagnosticsHub();

    // The clocks of the engines (their ticks) and of the 60 s linger; tests pass manual ones.
    void set_clocks(runtime::Clock& engines, runtime::Clock& linger);
    // The time each node's statistics may take in the engines' volume-usage reads.
    void set_usage_request_limit(runtime::Duration limit) { usage_request_limit_ = limit; }

    // Starts (or reuses, or restarts when the health settings' presence changed) the
    // cluster's engine and registers a subscription running `body`; gives its id.
    Result<std::uint32_t> subscribe(boost::asio::any_io_executor executor,
                                    const std::string& cluster_id, const kube::KubeClient& client,
                                    const kube::SharedWatchRegistryRef& shared_watches,
                                    std::shared_ptr<health::HealthSettings> health,
                                    SubscriberBody body);
    // Ends the subscription; the last one of a cluster lets its engine go 60 s later.
    void unsubscribe(std::uint32_t id);
    // Page reload and sign-out: every subscription and engine ends at once.
    void end_all_subscriptions();
    void end_all_engines();
    // A removed, disconnected or re-imported cluster.
    void forget_cluster(const std::string& cluster_id);

    std::size_t engine_count() const;
    std::size_t subscription_count() const;
    bool has_engine(const std::string& cluster_id) const;
    // The cluster's engine's health flag, when it has an engine.
    std::optional<bool> engine_with_health(const std::string& cluster_id) const;

private:
    struct Cell {
        runtime::Task task;
        runtime::WatchSender<DiagnosticsState> sender;
        StateReceiver receiver;
        std::uint64_t subscribers = 0;
        std::uint64_t generation = 0;
        bool with_health = false;
    };

    runtime::Task start_engine(boost::asio::any_io_executor executor, const std::string& cluster_id,
                               const kube::KubeClient& client,
                               const kube::SharedWatchRegistryRef& shared_watches,
                               std::shared_ptr<health::HealthSettings> health,
                               const runtime::WatchSender<DiagnosticsState>& sender);
    void release_later(boost::asio::any_io_executor executor, std::string cluster_id,
                       std::uint64_t generation);

    runtime::Clock* engine_clock_ = &runtime::system_clock();
    runtime::Clock* linger_clock_ = &runtime::system_clock();
    runtime::Duration usage_request_limit_ = usage_request_limit;
    mutable std::mutex engines_mutex_;
    std::map<std::string, Cell> engines_;
    mutable std::mutex subscriptions_mutex_;
    std::map<std::uint32_t, std::pair<std::string, runtime::Task>> subscriptions_;
    std::atomic<std::uint32_t> next_subscription_{0};
    std::map<std::uint32_t, boost::asio::any_io_executor> executors_; // under subscriptions_mutex_
};

} // namespace velor::diagnostics
