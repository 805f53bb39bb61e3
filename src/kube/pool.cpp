/*
 * Keeps one client per cluster in shared slots, each guarded by its own async mutex, so concurrent
 * requests for one cluster connect only once. A get returns the stored client, or returns the
 * stored failure until its retry instant, or else calls the connector. A failed connect is stored
 * with a doubling, capped back-off, except when the failure is a sign-in gate refusal. The
 * accessors at the end check sign-in on every call, then pick the standard, watch or stream pool.
 * They use the runtime's connector, or one that loads the stored kubeconfig context.
 */
#include "kube/pool.hpp"

#include <limits>

#include "account.hpp"
#include "kube/connect.hpp"
#include "kube/runtime.hpp"
#include "kubeconfig/store.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using std::chrono::milliseconds;

ClientPool::ClientPool(milliseconds read_timeout, bool http2_allowed, runtime::Clock& clock,
                       milliseconds base, milliseconds cap)
    : read_timeout_(read_timeout), http2_allowed_(http2_allowed), clock_(clock), base_(base),
      cap_(cap) {}

// The map mutex is held only to find or create the slot, never across an await. The returned
// shared pointer keeps the slot alive even if remove drops it meanwhile.
std::shared_ptr<PoolSlot> ClientPool::get_or_insert_client_slot(const std::string& cluster_id) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[cluster_id];
    if (!slot)
        slot = std::make_shared<PoolSlot>();
    return slot;
}

void ClientPool::remove(const std::string& cluster_id) {
    // A get already holding this slot keeps its own pointer and finishes on it. The next get
    // creates a fresh Empty slot and so connects again.
    std::shared_ptr<PoolSlot> dropped; // released outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = slots_.find(cluster_id); it != slots_.end()) {
        dropped = std::move(it->second);
        slots_.erase(it);
    }
}

bool ClientPool::contains(const std::string& cluster_id) const {
    std::lock_guard lock(mutex_);
    return slots_.count(cluster_id) != 0;
}

// Example with base 1000 ms and cap 60000 ms: 3 failures give 8000 ms, and 6 failures give 64000
// ms, which is capped to 60000 ms.
milliseconds ClientPool::backoff_delay(std::uint32_t failures_so_far) const {
    const std::uint64_t factor = failures_so_far < 32 ? (std::uint64_t{1} << failures_so_far)
                                                      : std::numeric_limits<std::uint32_t>::max();
    const auto base = static_cast<std::uint64_t>(base_.count());
    const auto cap = static_cast<std::uint64_t>(cap_.count());
    // Saturating multiply, then the cap.
    const std::uint64_t delay =
        base != 0 && factor > std::numeric_limits<std::uint64_t>::max() / base
            ? std::numeric_limits<std::uint64_t>::max()
            : base * factor;
    return milliseconds(static_cast<milliseconds::rep>(std::min(delay, cap)));
}

asio::awaitable<Result<ConnectedClient>> ClientPool::get(const std::string& cluster_id,
                                                         const PoolConnector& connect) {
    auto slot = get_or_insert_client_slot(cluster_id);
    // The slot lock is held through the whole connect, so a second caller waits and then sees the
    // first caller's stored client or failure.
    auto guard = co_await slot->lock.lock();
    std::uint32_t failures = 0;
    if (auto* connected = std::get_if<ConnectedClient>(&slot->state))
        co_return *connected;
    if (auto* failed = std::get_if<PoolSlot::Failed>(&slot->state)) {
        // Before the retry instant, the stored error is returned without trying to connect.
        if (clock_.now() < failed->retry_at)
            co_return failed->error;
        // The previous count sets the next delay, so the delay after this attempt grows with each
        // consecutive failure.
        failures = failed->count;
    }
    auto result = co_await connect(cluster_id, read_timeout_, http2_allowed_);
    if (result.ok()) {
        slot->state = result.value();
        co_return result;
    }
    // A sign-out while connecting: the refusal belongs to that moment, not to the cluster, so
    // the next call after signing in connects at once.
    if (account::is_gate_refusal(result.error()))
        co_return result;
    // The count saturates at its maximum instead of wrapping to zero and resetting the back-off.
    const auto count =
        failures == std::numeric_limits<std::uint32_t>::max() ? failures : failures + 1;
    // The delay uses the count before this failure. The first failure waits base × 1 (1 s by
    // default) and stores count 1; the second waits 2 s.
    slot->state = PoolSlot::Failed{count, clock_.now() + backoff_delay(failures), result.error()};
    co_return result;
}

namespace {

PoolConnector stored_context_connector(const clusters::ClusterRegistry& registry,
                                       const kubeconfig::KubeconfigStore& store) {
    // The lambda captures registry and store by reference, so both must stay valid while it runs.
    // pooled_client uses it only during its own awaited get.
    return [&registry, &store](const std::string& id, milliseconds read_timeout,
                               bool http2) -> asio::awaitable<Result<ConnectedClient>> {
        VELOR_CO_TRY(auto usable, kubeconfig::load_cluster_context(registry, store, id));
        auto summary =
            std::make_shared<const kubeconfig::ContextSummary>(std::move(usable.summary));
        VELOR_CO_TRY(auto client, co_await connect_cluster(usable.kubeconfig, read_timeout,
                                                           summary->name, http2));
        co_return ConnectedClient{std::move(client), std::move(summary)};
    };
}

asio::awaitable<Result<ConnectedClient>> pooled_client(ClusterRuntime& runtime, ClientPool& pool,
                                                       const clusters::ClusterRegistry& registry,
                                                       const kubeconfig::KubeconfigStore& store,
                                                       std::string_view cluster_id) {
    // The gate on every hit, so a sign-out is felt at once; its failure is never stored.
    VELOR_CO_CHECK(require_signed_in());
    const std::string id(cluster_id);
    // A connector set on the runtime replaces loading the stored context; tests set one.
    if (runtime.connector())
        co_return co_await pool.get(id, runtime.connector());
    const auto connector = stored_context_connector(registry, store);
    co_return co_await pool.get(id, connector);
}

} // namespace

asio::awaitable<Result<ConnectedClient>>
client_for_cluster(ClusterRuntime& runtime, const clusters::ClusterRegistry& registry,
                   const kubeconfig::KubeconfigStore& store, std::string_view cluster_id) {
    // The three accessors differ only in which of the runtime's pools they pass.
    return pooled_client(runtime, runtime.standard_pool(), registry, store, cluster_id);
}

asio::awaitable<Result<ConnectedClient>>
watch_client_for_cluster(ClusterRuntime& runtime, const clusters::ClusterRegistry& registry,
                         const kubeconfig::KubeconfigStore& store, std::string_view cluster_id) {
    return pooled_client(runtime, runtime.watch_pool(), registry, store, cluster_id);
}

asio::awaitable<Result<ConnectedClient>>
stream_client_for_cluster(ClusterRuntime& runtime, const clusters::ClusterRegistry& registry,
                          const kubeconfig::KubeconfigStore& store, std::string_view cluster_id) {
    return pooled_client(runtime, runtime.stream_pool(), registry, store, cluster_id);
}

} // namespace velor::kube
