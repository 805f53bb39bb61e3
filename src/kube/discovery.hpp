// API discovery: the resource kinds a cluster serves (for every group, the kinds of its
// recommended version, subresources left out), sorted by group and kind, and the per-cluster
// cache that keeps a discovered list fresh for ten minutes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "runtime/clock.hpp"

namespace velor::kube {

struct DiscoveredKind {
    std::string group; // "" for the core group
    std::string version;
    std::string kind;
    std::string plural;
    std::vector<std::string> verbs; // as the server lists them
    bool namespaced = false;

    bool operator==(const DiscoveredKind&) const = default;
};

// A discovered list, shared by every holder and never changed once stored.
using DiscoveredKinds = std::shared_ptr<const std::vector<DiscoveredKind>>;

inline constexpr auto discovery_fresh_for = std::chrono::seconds(600);

// Cluster id -> (stored at, kinds). One short lock, never held across a request.
class DiscoveryCache {
public:
    explicit DiscoveryCache(runtime::Clock& clock = runtime::system_clock()) : clock_(clock) {}

    // The cluster's list while it is younger than 600 s; null otherwise.
    DiscoveredKinds cached(std::string_view cluster_id) const;
    // Stores the list stamped now, replacing any earlier entry, and returns it.
    Result<DiscoveredKinds> store(std::string_view cluster_id, std::vector<DiscoveredKind> kinds);
    void forget(std::string_view cluster_id);

private:
    struct Entry {
        runtime::Instant stored_at;
        DiscoveredKinds kinds;
    };
    runtime::Clock& clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

inline DiscoveredKinds cached_discovery(const DiscoveryCache& cache, std::string_view cluster_id) {
    return cache.cached(cluster_id);
}
inline Result<DiscoveredKinds> store_discovery(DiscoveryCache& cache, std::string_view cluster_id,
                                               std::vector<DiscoveredKind> kinds) {
    return cache.store(cluster_id, std::move(kinds));
}

// The Accept header of aggregated discovery (v2, then v2beta1, then plain JSON).
inline constexpr std::string_view aggregated_discovery_accept =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
    "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,"
    "application/json";

// Aggregated discovery, else the per-group-version documents; the failure of the latter is
// classified. Reads and writes no cache.
boost::asio::awaitable<Result<std::vector<DiscoveredKind>>>
discover_kinds(const KubeClient& client);

// The kinds of an aggregated discovery document (APIGroupDiscoveryList); nullopt when the
// document is not one. Unsorted.
std::optional<std::vector<DiscoveredKind>>
kinds_of_aggregated_document(const nlohmann::json& document);

// Sorts stably by group, then kind (byte order).
void sort_discovered_kinds(std::vector<DiscoveredKind>& kinds);

// The JSON array the front end gets: group, version, kind, plural, namespaced, verbs.
std::string write_discovered_kinds(const std::vector<DiscoveredKind>& kinds);

} // namespace velor::kube
