// How many objects of each resource kind a cluster holds, without listing them: one
// metadata-only request of at most one object per kind and namespace, the rest from the
// server's remaining-item count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kube/client.hpp"
#include "kube/discovery.hpp"
#include "kube/target.hpp"
#include "runtime/semaphore.hpp"

namespace velor::kube {

inline constexpr std::size_t max_count_targets = 200;
inline constexpr std::size_t count_permits = 6;

// The count of one kind (in each namespace of the list for a namespaced kind, else over the
// cluster), holding a permit of `permits` while it counts; nothing when the kind does not
// resolve, a request fails or the sum passes 32 bits.
boost::asio::awaitable<std::optional<std::uint32_t>>
count_kind(const KubeClient& client, DiscoveryCache& cache, std::string_view cluster_id,
           runtime::Semaphore& permits, const WatchTarget& target,
           const std::vector<std::string>& namespaces);

// One count per target, in the order of the targets, at most six counting at once.
boost::asio::awaitable<std::vector<std::optional<std::uint32_t>>>
count_kinds(const KubeClient& client, DiscoveryCache& cache, std::string_view cluster_id,
            const std::vector<WatchTarget>& targets, const std::vector<std::string>& namespaces);

// More than 200 targets: invalid_input "Too many kinds in one request.".
Status check_count_targets(std::size_t count);

} // namespace velor::kube
