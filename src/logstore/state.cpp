/*
 * Maintains the two run-time tables of LogStores: found-store lists per cluster and port forwards
 * keyed by cluster, namespace, service and port. A forward enters through add_or_join_forward and
 * is handed out again by reuse_forward. It is ended by forget_forward, forget_cluster,
 * end_all_forwards, or a sweep when its task ended or it sat idle.
 */
#include "logstore/state.hpp"

#include <sys/socket.h>

namespace velor::logstore {

void LogStores::end_forward(StoreForward& forward) {
    forward.task.abort();
    // The accept loop holds the listener too; shutting it down frees the port at once.
    if (forward.listener && forward.listener->is_open())
        ::shutdown(forward.listener->native_handle(), SHUT_RDWR);
}

std::optional<std::vector<FoundStore>>
LogStores::recent_discovery(const std::string& cluster_id) const {
    std::lock_guard guard(discovery_lock_);
    auto it = discovery_.find(cluster_id);
    if (it == discovery_.end())
        return std::nullopt;
    // The age is truncated to whole seconds: a list remembered 119.9 s ago is returned, and one
    // remembered 120 s ago is not.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - it->second.first);
    if (age >= discovery_reuse)
        return std::nullopt;
    // This returns a copy, so the caller's list stays valid after the lock is released.
    return it->second.second;
}

void LogStores::remember_discovery(const std::string& cluster_id, std::vector<FoundStore> stores) {
    std::lock_guard guard(discovery_lock_);
    // Overwrites any earlier list and restarts its age.
    discovery_[cluster_id] = {clock_->now(), std::move(stores)};
}

std::optional<std::uint16_t> LogStores::reuse_forward(const ForwardKey& key) {
    std::lock_guard guard(forwards_lock_);
    auto now = clock_->now();
    // The sweep covers every key, so a requested forward idle for 300 s is ended too, and the call
    // then gives nullopt.
    for (auto it = forwards_.begin(); it != forwards_.end();) {
        if (it->second.task.is_finished() || now - it->second.last_handed_out >= forward_idle_limit) {
            end_forward(it->second);
            it = forwards_.erase(it);
        } else {
            ++it;
        }
    }
    auto it = forwards_.find(key);
    if (it == forwards_.end())
        return std::nullopt;
    // Handing out restarts the idle clock, so a forward handed out at least every 300 s is not
    // swept.
    it->second.last_handed_out = now;
    return it->second.local_port;
}

std::uint16_t LogStores::add_or_join_forward(const ForwardKey& key, StoreForward forward) {
    std::lock_guard guard(forwards_lock_);
    auto it = forwards_.find(key);
    // When two resolutions race for one key, the running entry wins, and the late forward's task
    // and listener are ended so its port is freed.
    if (it != forwards_.end() && !it->second.task.is_finished()) {
        end_forward(forward);
        it->second.last_handed_out = clock_->now();
        return it->second.local_port;
    }
    // An entry whose task finished is ended and replaced by the new forward.
    if (it != forwards_.end()) {
        end_forward(it->second);
        forwards_.erase(it);
    }
    auto port = forward.local_port;
    forwards_.emplace(key, std::move(forward));
    return port;
}

void LogStores::forget_cluster(const std::string& cluster_id) {
    {
        std::lock_guard guard(forwards_lock_);
        for (auto it = forwards_.begin(); it != forwards_.end();) {
            if (it->first.cluster_id == cluster_id) {
                end_forward(it->second);
                it = forwards_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The forwards lock is released before this one is taken, so the two locks are never held
    // together.
    std::lock_guard guard(discovery_lock_);
    discovery_.erase(cluster_id);
}

void LogStores::forget_forward(const ForwardKey& key) {
    std::lock_guard guard(forwards_lock_);
    auto it = forwards_.find(key);
    if (it == forwards_.end())
        return;
    end_forward(it->second);
    forwards_.erase(it);
}

void LogStores::end_all_forwards() {
    std::lock_guard guard(forwards_lock_);
    for (auto& [key, forward] : forwards_)
        end_forward(forward);
    forwards_.clear();
}

std::size_t LogStores::forward_count() const {
    std::lock_guard guard(forwards_lock_);
    return forwards_.size();
}

std::vector<std::uint16_t> LogStores::forward_ports() const {
    std::lock_guard guard(forwards_lock_);
    std::vector<std::uint16_t> ports;
    for (const auto& [key, forward] : forwards_)
        ports.push_back(forward.local_port);
    return ports;
}

void forget_cluster_log_state(LogStores& stores, const std::string& cluster_id) {
    stores.forget_cluster(cluster_id);
}

void forget_store_forward(LogStores& stores, const ForwardKey& key) {
    stores.forget_forward(key);
}

} // namespace velor::logstore
