/*
 * Runs one diagnostics engine task per cluster id, which publishes DiagnosticsState into a watch
 * channel kept in that cluster's Cell, plus a table of subscriber tasks that each read a copy of
 * the Cell's receiver. subscribe starts, reuses or restarts the engine under engines_mutex_, then
 * spawns the subscriber and records it under subscriptions_mutex_. When the last subscriber
 * leaves, release_later removes the engine after the linger sleep unless the Cell's generation
 * shows a newer subscribe. Each method takes the two mutexes one after the other, never nested,
 * and tasks are aborted only after their entries leave the maps.
 */
#include "diagnostics/hub.hpp"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "diagnostics/engine.hpp"

namespace velor::diagnostics {

namespace {

namespace asio = boost::asio;
// How long an engine with no subscribers keeps running before release_later may remove it,
// measured on the linger clock.
constexpr auto linger = std::chrono::seconds(60);

} // namespace

asio::awaitable<void> send_states(StateReceiver receiver, std::function<bool(std::string)> send) {
    // A task's body starts inside its spawn; its guarded sends wait until the spawn is over.
    co_await asio::post(asio::use_awaitable);
    // borrow_and_update marks the current value as seen. The first send is whatever the channel
    // holds now, which is the default state if the engine has published nothing, and changed()
    // then waits for a newer one.
    DiagnosticsState state = receiver.borrow_and_update();
    for (;;) {
        std::string text = write_diagnostics_event(state);
        if (!send(std::move(text)))
            co_return;
        bool changed = co_await receiver.changed();
        if (!changed)
            co_return;
        state = receiver.borrow();
    }
}

namespace {

asio::awaitable<void>
snapshot_waiter(StateReceiver receiver,
                std::shared_ptr<runtime::OneshotSender<DiagnosticsState>> reply) {
    // The receiver has seen none of the engine's states, so one published earlier counts.
    for (;;) {
        bool changed = co_await receiver.changed();
        if (!changed)
            co_return;
        DiagnosticsState state = receiver.borrow();
        // Non-ready states are passed over. The reply is sent once, then the task returns while
        // its subscription stays registered until unsubscribe.
        if (state.ready) {
            reply->send(std::move(state));
            co_return;
        }
    }
}

} // namespace

Result<std::uint32_t> diagnostics_snapshot(DiagnosticsHub& hub, asio::any_io_executor executor,
                                           const std::string& cluster_id,
                                           const kube::KubeClient& client,
                                           const kube::SharedWatchRegistryRef& shared_watches,
                                           std::shared_ptr<health::HealthSettings> health,
                                           runtime::OneshotSender<DiagnosticsState> reply) {
    // The OneshotSender is moved into a shared_ptr because SubscriberBody is a std::function,
    // whose target must be copyable.
    auto shared = std::make_shared<runtime::OneshotSender<DiagnosticsState>>(std::move(reply));
    SubscriberBody body = [shared](StateReceiver receiver, runtime::AbortToken) {
        return snapshot_waiter(std::move(receiver), shared);
    };
    return hub.subscribe(std::move(executor), cluster_id, client, shared_watches, std::move(health),
                         std::move(body));
}

DiagnosticsHub::~DiagnosticsHub() {
    end_all_subscriptions();
    end_all_engines();
}

// Only pointers are kept, so both clocks must outlive the hub and every task sleeping on them.
// Engines already running keep the clock they were started with.
void DiagnosticsHub::set_clocks(runtime::Clock& engines, runtime::Clock& linger_clock) {
    engine_clock_ = &engines;
    linger_clock_ = &linger_clock;
}

runtime::Task DiagnosticsHub::start_engine(asio::any_io_executor executor,
                                           const std::string& cluster_id,
                                           const kube::KubeClient& client,
                                           const kube::SharedWatchRegistryRef& shared_watches,
                                           std::shared_ptr<health::HealthSettings> health,
                                           const runtime::WatchSender<DiagnosticsState>& sender) {
    // The engine clock and usage limit are read here, so later set_clocks or
    // set_usage_request_limit calls affect only engines started afterwards.
    EngineInputs inputs{
        client,        cluster_id,          shared_watches, sender, std::move(health),
        engine_clock_, usage_request_limit_};
    return runtime::Task::spawn(
        std::move(executor), [inputs = std::move(inputs)](runtime::AbortToken token) mutable {
            return run_diagnostics_engine(std::move(inputs), std::move(token));
        });
}

Result<std::uint32_t> DiagnosticsHub::subscribe(asio::any_io_executor executor,
                                                const std::string& cluster_id,
                                                const kube::KubeClient& client,
                                                const kube::SharedWatchRegistryRef& shared_watches,
                                                std::shared_ptr<health::HealthSettings> health,
                                                SubscriberBody body) {
    // Engines are told apart only by whether settings were passed, not by their contents: a
    // subscriber with other non-null settings reuses a running health engine.
    bool with_health = health != nullptr;
    std::optional<StateReceiver> receiver;
    {
        std::lock_guard lock(engines_mutex_);
        auto it = engines_.find(cluster_id);
        if (it == engines_.end()) {
            // A new channel starts from a default DiagnosticsState. The Cell keeps its own
            // receiver, and every subscriber gets a copy of it.
            runtime::WatchSender<DiagnosticsState> sender{DiagnosticsState{}};
            auto own = sender.subscribe();
            auto task = start_engine(executor, cluster_id, client, shared_watches, health, sender);
            it = engines_
                     .emplace(cluster_id, Cell{std::move(task), std::move(sender), std::move(own),
                                               0, 0, with_health})
                     .first;
        } else if (it->second.with_health != with_health) {
            // A restart keeps the same sender, so receivers already handed out stay connected and
            // see the new engine's states.
            it->second.task.abort();
            it->second.task = start_engine(executor, cluster_id, client, shared_watches, health,
                                           it->second.sender);
            it->second.with_health = with_health;
        }
        // generation rises on every subscribe, and a release scheduled earlier compares it after
        // its sleep. Example: the last unsubscribe at generation 3 schedules a release with 3. A
        // new subscribe makes it 4, so that release returns without removing anything.
        ++it->second.subscribers;
        ++it->second.generation;
        receiver.emplace(it->second.receiver);
    }
    auto task =
        runtime::Task::spawn(executor, [body = std::move(body), receiver = std::move(*receiver)](
                                           runtime::AbortToken token) mutable {
            return body(std::move(receiver), token);
        });
    // fetch_add returns the old value, so ids start at 1.
    std::uint32_t id = next_subscription_.fetch_add(1) + 1;
    std::lock_guard lock(subscriptions_mutex_);
    subscriptions_.insert_or_assign(id, std::make_pair(cluster_id, std::move(task)));
    executors_.insert_or_assign(id, std::move(executor));
    return id;
}

// An unknown or already ended id returns at once without touching any engine.
void DiagnosticsHub::unsubscribe(std::uint32_t id) {
    std::string cluster_id;
    asio::any_io_executor executor;
    {
        std::lock_guard lock(subscriptions_mutex_);
        auto it = subscriptions_.find(id);
        if (it == subscriptions_.end())
            return;
        cluster_id = it->second.first;
        it->second.second.abort();
        subscriptions_.erase(it);
        if (auto e = executors_.find(id); e != executors_.end()) {
            executor = e->second;
            executors_.erase(e);
        }
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(engines_mutex_);
        auto it = engines_.find(cluster_id);
        if (it == engines_.end())
            return;
        // The count is lowered only when above zero. Only the caller that found it at 0 or 1
        // schedules a release, carrying the generation seen now.
        std::uint64_t before = it->second.subscribers;
        if (before > 0)
            --it->second.subscribers;
        if (before > 1)
            return;
        generation = it->second.generation;
    }
    release_later(std::move(executor), std::move(cluster_id), generation);
}

void DiagnosticsHub::release_later(asio::any_io_executor executor, std::string cluster_id,
                                   std::uint64_t generation) {
    // The weak pointer keeps the pending release from holding the hub alive. If no shared_ptr owns
    // the hub, the pointer is empty and the release removes nothing.
    std::weak_ptr<DiagnosticsHub> weak = weak_from_this();
    runtime::Clock* clock = linger_clock_;
    // The handle is let go: the release ends by itself after its sleep.
    runtime::Task::spawn(std::move(executor), [weak, clock, cluster_id, generation]() {
        // Values are passed as parameters, which are copied into the coroutine frame, rather than
        // captured by a lambda object that is gone once the outer lambda returns.
        return [](std::weak_ptr<DiagnosticsHub> weak, runtime::Clock* clock, std::string id,
                  std::uint64_t generation) -> asio::awaitable<void> {
            co_await clock->sleep_for(linger);
            auto hub = weak.lock();
            if (!hub)
                co_return;
            std::optional<Cell> removed;
            {
                std::lock_guard lock(hub->engines_mutex_);
                auto it = hub->engines_.find(id);
                // The engine stays if it was already removed, has a subscriber, or was subscribed
                // to again since the release was scheduled.
                if (it == hub->engines_.end() || it->second.subscribers != 0 ||
                    it->second.generation != generation)
                    co_return;
                // The Cell is moved out so its task is aborted after the lock is released.
                removed.emplace(std::move(it->second));
                hub->engines_.erase(it);
            }
            removed->task.abort();
        }(weak, clock, cluster_id, generation);
    });
}

void DiagnosticsHub::end_all_subscriptions() {
    std::map<std::uint32_t, std::pair<std::string, runtime::Task>> taken;
    {
        std::lock_guard lock(subscriptions_mutex_);
        // Entries are swapped out under the lock and aborted outside it. Engine Cells keep their
        // subscriber counts until end_all_engines discards them.
        taken.swap(subscriptions_);
        executors_.clear();
    }
    for (auto& [id, entry] : taken)
        entry.second.abort();
}

void DiagnosticsHub::end_all_engines() {
    std::map<std::string, Cell> taken;
    {
        std::lock_guard lock(engines_mutex_);
        taken.swap(engines_);
    }
    for (auto& [id, cell] : taken)
        cell.task.abort();
}

void DiagnosticsHub::forget_cluster(const std::string& cluster_id) {
    // Drops this cluster's subscriptions first, then its engine, regardless of subscriber count or
    // any pending linger.
    std::vector<runtime::Task> subscribers;
    {
        std::lock_guard lock(subscriptions_mutex_);
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            if (it->second.first == cluster_id) {
                subscribers.push_back(std::move(it->second.second));
                executors_.erase(it->first);
                it = subscriptions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& task : subscribers)
        task.abort();
    std::optional<Cell> removed;
    {
        std::lock_guard lock(engines_mutex_);
        auto it = engines_.find(cluster_id);
        if (it == engines_.end())
            return;
        removed.emplace(std::move(it->second));
        engines_.erase(it);
    }
    removed->task.abort();
}

// Lingering engines with no subscribers are counted too.
std::size_t DiagnosticsHub::engine_count() const {
    std::lock_guard lock(engines_mutex_);
    return engines_.size();
}

std::size_t DiagnosticsHub::subscription_count() const {
    std::lock_guard lock(subscriptions_mutex_);
    return subscriptions_.size();
}

bool DiagnosticsHub::has_engine(const std::string& cluster_id) const {
    std::lock_guard lock(engines_mutex_);
    return engines_.contains(cluster_id);
}

std::optional<bool> DiagnosticsHub::engine_with_health(const std::string& cluster_id) const {
    std::lock_guard lock(engines_mutex_);
    auto it = engines_.find(cluster_id);
    if (it == engines_.end())
        return std::nullopt;
    return it->second.with_health;
}

} // namespace velor::diagnostics
