// Per-cluster client pools: one client per cluster, built on first use, and after a failure
// the stored error until an exponential back-off instant has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kube/client.hpp"
#include "kubeconfig/inspect.hpp"
#include "runtime/clock.hpp"
#include "runtime/semaphore.hpp"

namespace velor::clusters {
class ClusterRegistry;
}
namespace velor::kubeconfig {
class KubeconfigStore;
}

namespace velor::kube {

class ClusterRuntime;

struct PoolSlot {
    struct Empty {};
    struct Failed {
        std::uint32_t count = 0;
        runtime::Instant retry_at;
        AppError error;
    };
    runtime::AsyncMutex lock;
    std::variant<Empty, ConnectedClient, Failed> state; // guarded by `lock`
};

// Loads the context and builds its client; the pools call it on a miss. Tests replace it.
using PoolConnector = std::function<boost::asio::awaitable<Result<ConnectedClient>>(
    const std::string& cluster_id, std::chrono::milliseconds read_timeout, bool http2_allowed)>;

class ClientPool {
public:
    ClientPool(std::chrono::milliseconds read_timeout, bool http2_allowed,
               runtime::Clock& clock = runtime::system_clock(),
               std::chrono::milliseconds base = std::chrono::seconds(1),
               std::chrono::milliseconds cap = std::chrono::seconds(60));

    // The client of the cluster, connecting through `connect` when the slot is Empty or its
    // retry instant has passed.
    boost::asio::awaitable<Result<ConnectedClient>> get(const std::string& cluster_id,
                                                        const PoolConnector& connect);
    std::shared_ptr<PoolSlot> get_or_insert_client_slot(const std::string& cluster_id);
    void remove(const std::string& cluster_id);
    bool contains(const std::string& cluster_id) const;

    std::chrono::milliseconds read_timeout() const { return read_timeout_; }
    bool http2_allowed() const { return http2_allowed_; }
    // The delay after `failures_so_far` consecutive failures.
    std::chrono::milliseconds backoff_delay(std::uint32_t failures_so_far) const;

private:
    std::chrono::milliseconds read_timeout_;
    bool http2_allowed_;
    runtime::Clock& clock_;
    std::chrono::milliseconds base_;
    std::chrono::milliseconds cap_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<PoolSlot>> slots_;
};

// The three accessors: the signed-in gate is checked on every call (never stored in a slot).
boost::asio::awaitable<Result<ConnectedClient>>
client_for_cluster(ClusterRuntime& runtime, const clusters::ClusterRegistry& registry,
                   const kubeconfig::KubeconfigStore& store, std::string_view cluster_id);
boost::asio::awaitable<Result<ConnectedClient>>
watch_client_for_cluster(ClusterRuntime& runtime, const clusters::ClusterRegistry& registry,
                         const kubeconfig::KubeconfigStore& store, std::string_view cluster_id);
boost::asio::awaitable<Result<ConnectedClient>>
stream_client_for_cluster(ClusterRuntime& runtime, const clusters::ClusterRegistry& registry,
                          const kubeconfig::KubeconfigStore& store, std::string_view cluster_id);

} // namespace velor::kube
