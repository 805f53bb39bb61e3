/*
 * Counts the objects of each resource kind by asking the API for a metadata-only list of at most
 * one item and adding the server's remainingItemCount to it. count_kinds starts one coroutine per
 * target in a parallel group and waits for all of them. A semaphore it creates is shared by those
 * coroutines, so only count_permits of them count at once. count_kind resolves the target through
 * the discovery cache, then counts each namespace, or the whole cluster, and adds up the results.
 * Any failure leaves that kind's slot empty and does not fail the batch.
 */
#include "kube/counts.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kube/list.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The objects of one collection: the one returned plus the server's remaining count.
asio::awaitable<std::optional<std::uint64_t>> count_collection(const KubeClient& client,
                                                               const WatchTarget& target,
                                                               const std::string& scope) {
    // With limit=1 and the metadata list media type, the answer holds at most one item, and the
    // rest of the total comes from the list metadata.
    KubeRequest request;
    request.path = resource_path(target.group, target.version, target.plural, scope);
    request.query.emplace_back("limit", "1");
    request.headers.emplace_back("Accept", std::string(metadata_list_type));
    auto listed = co_await client.request_json(std::move(request));
    if (!listed.ok())
        co_return std::nullopt;
    std::uint64_t count = 0;
    // Items the server returned, normally 0 or 1 here; a missing or non-array member counts as
    // none.
    if (auto items = listed->find("items"); items != listed->end() && items->is_array())
        count = items->size();
    auto metadata = listed->find("metadata");
    if (metadata != listed->end() && metadata->is_object()) {
        // Only a positive integer remainingItemCount is added, so 1 item with 41 remaining gives
        // 42. An absent, zero, negative or non-integer value adds nothing.
        auto remaining = metadata->find("remainingItemCount");
        if (remaining != metadata->end() && remaining->is_number_integer() &&
            remaining->get<std::int64_t>() > 0)
            count += static_cast<std::uint64_t>(remaining->get<std::int64_t>());
    }
    co_return count;
}

// Takes the client and target by value so each spawned coroutine holds its own copies while it
// runs; the cache, semaphore and namespace list stay references to objects that count_kinds keeps
// alive until every coroutine has finished.
asio::awaitable<std::optional<std::uint32_t>>
count_one(KubeClient client, DiscoveryCache& cache, std::string_view cluster_id,
          runtime::Semaphore& permits, WatchTarget target,
          const std::vector<std::string>& namespaces) {
    co_return co_await count_kind(client, cache, cluster_id, permits, target, namespaces);
}

} // namespace

// The comparison is strict, so exactly max_count_targets targets are accepted.
Status check_count_targets(std::size_t count) {
    if (count > max_count_targets)
        return AppError::make(ErrorCode::invalid_input, "Too many kinds in one request.");
    return ok_status();
}

asio::awaitable<std::optional<std::uint32_t>>
count_kind(const KubeClient& client, DiscoveryCache& cache, std::string_view cluster_id,
           runtime::Semaphore& permits, const WatchTarget& target,
           const std::vector<std::string>& namespaces) {
    // The permit is taken before the target is resolved, so discovery lookups count against the
    // limit as well; it stays in this local until the coroutine returns.
    auto permit = co_await permits.acquire();
    auto resolved = co_await resolve_target(cache, cluster_id, client, target);
    if (!resolved.ok())
        co_return std::nullopt;
    // A namespaced kind with a namespace list gets one request per namespace, so ["a","b"] means
    // two requests. A cluster-scoped kind, or an empty list, gets a single empty scope, which
    // resource_path turns into the cluster-wide path.
    std::vector<std::string> scopes;
    if (resolved->namespaced && !namespaces.empty())
        scopes = namespaces;
    else
        scopes.emplace_back();
    std::uint64_t total = 0;
    for (const auto& scope : scopes) {
        auto counted = co_await count_collection(client, *resolved, scope);
        // One failed namespace discards the whole count instead of returning a partial sum.
        if (!counted)
            co_return std::nullopt;
        total += *counted;
    }
    // The sum is kept in 64 bits and checked afterwards, so 4294967296 objects gives nullopt
    // instead of wrapping.
    if (total > std::numeric_limits<std::uint32_t>::max())
        co_return std::nullopt;
    co_return static_cast<std::uint32_t>(total);
}

asio::awaitable<std::vector<std::optional<std::uint32_t>>>
count_kinds(const KubeClient& client, DiscoveryCache& cache, std::string_view cluster_id,
            const std::vector<WatchTarget>& targets, const std::vector<std::string>& namespaces) {
    // Each slot starts as nullopt and is filled only by a coroutine that completed; no targets
    // gives an empty vector without starting anything.
    std::vector<std::optional<std::uint32_t>> counts(targets.size());
    if (targets.empty())
        co_return counts;
    runtime::Semaphore permits(count_permits);
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(
        executor, count_one(client, cache, cluster_id, permits, targets[0], namespaces),
        asio::deferred));
    // The operation type comes from a decltype over targets[0], which is not evaluated, so no
    // coroutine is created for it.
    std::vector<Op> counting;
    counting.reserve(targets.size());
    for (const auto& target : targets)
        counting.push_back(asio::co_spawn(
            executor, count_one(client, cache, cluster_id, permits, target, namespaces),
            asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(counting));
    asio::experimental::wait_for_all wait_all;
    // wait_for_all lets every count finish even when some fail. The result and error vectors
    // follow the order of `counting`, so index i matches targets[i], while `order` holds only the
    // order of completion.
    auto [order, errors, results] = co_await group.async_wait(wait_all, asio::use_awaitable);
    // A coroutine that ended with an exception has its errors[i] set, and its slot stays nullopt.
    for (std::size_t i = 0; i < results.size(); ++i)
        if (!errors[i])
            counts[i] = results[i];
    co_return counts;
}

} // namespace velor::kube
