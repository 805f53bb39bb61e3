// Resource kinds named by the front end (WatchTarget), resolved against the cluster's
// discovered kinds, and the checks of namespace and object names that run before any request
// leaves the program.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "error.hpp"
#include "kube/client.hpp"
#include "kube/discovery.hpp"

namespace velor::kube {

struct WatchTarget {
    std::string group; // "" for the core group
    std::string version;
    std::string kind;
    std::string plural;
    bool namespaced = false;

    bool operator==(const WatchTarget&) const = default;
};

inline constexpr std::size_t max_namespaces_per_call = 50;

// An object with the five keys group, version, kind, plural, namespaced (others ignored), or an
// array of those five values in that order; the reason in the JSON reader's words otherwise.
common::Outcome<WatchTarget> read_watch_target(const nlohmann::json& value);

// The target as the cluster serves it (kind and scope from discovery), matched on group,
// version and plural; discovers and stores on a cache miss. Not served: not_found with the
// refresh hint.
boost::asio::awaitable<Result<WatchTarget>> resolve_target(DiscoveryCache& cache,
                                                           std::string_view cluster_id,
                                                           const KubeClient& client,
                                                           const WatchTarget& target);

// The first discovered kind with the target's group, version and plural; nullopt if none.
std::optional<WatchTarget> match_target(const std::vector<DiscoveredKind>& kinds,
                                        const WatchTarget& target);

// At most 50 names, each a DNS label. An empty list passes.
Status validate_namespaces(std::span<const std::string> namespaces);
// 1 to 253 bytes, not "." or "..", no space, '#', '%', '/', '?', '\', white space or control
// character.
Status validate_object_name(std::string_view name);

bool is_valid_namespace_name(std::string_view name);

} // namespace velor::kube
