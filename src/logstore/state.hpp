// The log stores found per cluster and the private port forwards to in-cluster stores; both
// tables start empty, live for the run and are never written to disk. Each table has its own
// lock, held only for table work and never together with the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "logstore/records.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace velor::logstore {

// One log store found in a cluster.
struct FoundStore {
    std::string namespace_;
    std::string name;
    std::uint16_t port = 0; // the Service's port
    bool https = false;
    LogStoreKind kind = LogStoreKind::loki;
    std::string label; // "Loki gateway", "Elasticsearch (ECK)", ...
    bool operator==(const FoundStore&) const = default;
};

struct ForwardKey {
    std::string cluster_id;
    std::string namespace_;
    std::string service;
    std::uint16_t port = 0;
    auto operator<=>(const ForwardKey&) const = default;
};

struct StoreForward {
    runtime::Instant last_handed_out;
    runtime::Task task;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;
    std::uint16_t local_port = 0;
};

inline constexpr std::chrono::seconds discovery_reuse{120};
inline constexpr std::chrono::seconds forward_idle_limit{300};

class LogStores {
public:
    // The clock of the reuse ages; the system clock when null.
    explicit LogStores(runtime::Clock* clock = nullptr)
        : clock_(clock ? clock : &runtime::system_clock()) {}
    LogStores(const LogStores&) = delete;
    LogStores& operator=(const LogStores&) = delete;
    ~LogStores() { end_all_forwards(); }

    runtime::Clock& clock() const { return *clock_; }
    // The bound of each log query's store request (60 s; tests shorten it).
    std::chrono::milliseconds query_timeout() const { return query_timeout_.load(); }
    void set_query_timeout(std::chrono::milliseconds timeout) { query_timeout_.store(timeout); }

    // The remembered list of the cluster when younger than 120 s.
    std::optional<std::vector<FoundStore>> recent_discovery(const std::string& cluster_id) const;
    void remember_discovery(const std::string& cluster_id, std::vector<FoundStore> stores);

    // Ends forwards whose task ended or that were idle for 300 s, then gives the local port of
    // the key's forward (marking it handed out now), if one is left.
    std::optional<std::uint16_t> reuse_forward(const ForwardKey& key);
    // Enters a new forward and gives its port; when another resolution entered a running one
    // for the key first, the new forward is ended and the running one's port is given.
    std::uint16_t add_or_join_forward(const ForwardKey& key, StoreForward forward);

    // Takes the cluster out of both tables (its forwards are ended).
    void forget_cluster(const std::string& cluster_id);
    // Ends and drops one forward; a key without entry changes nothing.
    void forget_forward(const ForwardKey& key);
    // Ends every forward (page reload, sign-out, expiry, exit); found lists are kept.
    void end_all_forwards();

    std::size_t forward_count() const;
    std::vector<std::uint16_t> forward_ports() const;

private:
    static void end_forward(StoreForward& forward);

    runtime::Clock* clock_;
    std::atomic<std::chrono::milliseconds> query_timeout_{std::chrono::seconds(60)};
    mutable std::mutex discovery_lock_;
    std::map<std::string, std::pair<runtime::Instant, std::vector<FoundStore>>> discovery_;
    mutable std::mutex forwards_lock_;
    std::map<ForwardKey, StoreForward> forwards_;
};

// Clears one cluster from both tables; cannot fail.
void forget_cluster_log_state(LogStores& stores, const std::string& cluster_id);
// Drops one forward after a failed request through it; cannot fail.
void forget_store_forward(LogStores& stores, const ForwardKey& key);

} // namespace velor::logstore
