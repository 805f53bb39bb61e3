/*
 * Gathers persistent volume claim usage by fetching each node's stats summary through the API
 * server proxy path and pulling the claim volumes out of the JSON. read_pvc_usage starts a small
 * pool of worker coroutines that share one Shared object. Each worker takes the next node index
 * from an atomic counter, requests and parses that node's summary, and appends the entries under
 * the mutex. A node whose request or parse fails is skipped. Once every worker has run out of
 * indexes, the collected entries are moved out and returned.
 */
#include "diagnostics/pvc_usage.hpp"
#include "common/json_read.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "diagnostics/helpers.hpp"

namespace velor::diagnostics {

namespace {

namespace asio = boost::asio;

// This caps the number of workers. With 10 nodes, 4 workers share the list; with 2 nodes, only 2
// are started.
constexpr std::size_t parallel_nodes = 4;

// The workers and read_pvc_usage hold this jointly through a shared_ptr, so it outlives every
// spawned worker.
struct Shared {
    Shared(kube::KubeClient c, std::vector<std::string> n, runtime::Duration l)
        : client(std::move(c)), nodes(std::move(n)), limit(l) {}
    kube::KubeClient client;
    std::vector<std::string> nodes;
    runtime::Duration limit;
    // This is the index of the next unclaimed node. Because fetch_add gives each caller a distinct
    // value, each node is read by exactly one worker.
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::vector<PvcUsage> entries;
};

asio::awaitable<void> worker(std::shared_ptr<Shared> shared) {
    for (;;) {
        // An index at or past the end means every node has been claimed, so the worker finishes.
        std::size_t index = shared->next.fetch_add(1);
        if (index >= shared->nodes.size())
            co_return;
        kube::KubeRequest request;
        request.path = "/api/v1/nodes/" + kube::encode_path_segment(shared->nodes[index]) +
                       "/proxy/stats/summary";
        // A Duration finer than milliseconds is truncated here.
        request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(shared->limit);
        auto body = co_await shared->client.request_text(std::move(request));
        // A failed request adds nothing for this node; the worker goes on to claim the next one.
        if (!body.ok())
            continue;
        auto summary = common::CompactJson::parse(*body);
        if (!summary.ok())
            continue;
        const common::CompactJson& document = *summary;
        auto entries = parse_pvc_usage(document.root());
        // Every worker appends to the same vector, so the appends are serialized under the mutex.
        std::lock_guard lock(shared->mutex);
        shared->entries.insert(shared->entries.end(), entries.begin(), entries.end());
    }
}

} // namespace

// This walks pods[].volume[] in document order. A volume is kept only if its pvcRef name and
// namespace and both byte counts are present, so volumes without a claim reference are dropped.
std::vector<PvcUsage> parse_pvc_usage(common::JsonView summary) {
    std::vector<PvcUsage> out;
    for (View pod : summary.find("pods").elements()) {
        for (View volume : pod.find("volume").elements()) {
            auto name = text_at(volume, {"pvcRef", "name"});
            auto ns = text_at(volume, {"pvcRef", "namespace"});
            auto used = volume.find("usedBytes").unsigned_integer();
            auto capacity = volume.find("capacityBytes").unsigned_integer();
            // The entry is built with the namespace first, then the name, used bytes and capacity
            // bytes.
            if (name && ns && used && capacity)
                out.push_back({*ns, *name, *used, *capacity});
        }
    }
    return out;
}

asio::awaitable<std::vector<PvcUsage>>
read_pvc_usage(kube::KubeClient client, std::vector<std::string> nodes, runtime::Duration limit) {
    auto shared = std::make_shared<Shared>(std::move(client), std::move(nodes), limit);
    // With no nodes, nothing is spawned and the result is empty.
    if (shared->nodes.empty())
        co_return std::vector<PvcUsage>{};
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, worker(shared), asio::deferred));
    std::vector<Op> workers;
    // One worker is started per node, up to parallel_nodes; the shared counter spreads the rest of
    // the nodes among them.
    for (std::size_t i = 0; i < std::min(parallel_nodes, shared->nodes.size()); ++i)
        workers.push_back(asio::co_spawn(executor, worker(shared), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(workers));
    // This waits until every worker has returned, that is, until every node index has been claimed
    // and handled.
    co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // The lock is taken before the entries are moved out.
    std::lock_guard lock(shared->mutex);
    co_return std::move(shared->entries);
}

} // namespace velor::diagnostics
