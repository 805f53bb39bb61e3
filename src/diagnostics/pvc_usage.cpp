#include "diagnostics/pvc_usage.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_read.hpp"
#include "diagnostics/helpers.hpp"

namespace velor::diagnostics {

namespace {

namespace asio = boost::asio;

constexpr std::size_t parallel_nodes = 4;
constexpr auto request_limit = std::chrono::seconds(5);

std::optional<std::uint64_t> byte_count(const Json& volume, const char* key) {
    auto it = volume.find(key);
    if (it == volume.end())
        return std::nullopt;
    auto n = common::json_integer<std::uint64_t>(*it);
    return n.ok() ? std::optional(*n) : std::nullopt;
}

struct Shared {
    Shared(kube::KubeClient c, std::vector<std::string> n)
        : client(std::move(c)), nodes(std::move(n)) {}
    kube::KubeClient client;
    std::vector<std::string> nodes;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::vector<PvcUsage> entries;
};

asio::awaitable<void> worker(std::shared_ptr<Shared> shared) {
    for (;;) {
        std::size_t index = shared->next.fetch_add(1);
        if (index >= shared->nodes.size())
            co_return;
        kube::KubeRequest request;
        request.path = "/api/v1/nodes/" + shared->nodes[index] + "/proxy/stats/summary";
        request.timeout = request_limit;
        auto body = co_await shared->client.request_text(std::move(request));
        if (!body.ok())
            continue;
        auto summary = Json::parse(*body, nullptr, false);
        if (summary.is_discarded())
            continue;
        auto entries = parse_pvc_usage(summary);
        std::lock_guard lock(shared->mutex);
        shared->entries.insert(shared->entries.end(), entries.begin(), entries.end());
    }
}

} // namespace

std::vector<PvcUsage> parse_pvc_usage(const nlohmann::json& summary) {
    std::vector<PvcUsage> out;
    for (const auto& pod : elements(array_at(summary, {"pods"}))) {
        if (!pod.is_object())
            continue;
        for (const auto& volume : elements(array_at(pod, {"volume"}))) {
            if (!volume.is_object())
                continue;
            auto name = text_at(volume, {"pvcRef", "name"});
            auto ns = text_at(volume, {"pvcRef", "namespace"});
            auto used = byte_count(volume, "usedBytes");
            auto capacity = byte_count(volume, "capacityBytes");
            if (name && ns && used && capacity)
                out.push_back({*ns, *name, *used, *capacity});
        }
    }
    return out;
}

asio::awaitable<std::vector<PvcUsage>> read_pvc_usage(kube::KubeClient client,
                                                      std::vector<std::string> nodes) {
    auto shared = std::make_shared<Shared>(std::move(client), std::move(nodes));
    if (shared->nodes.empty())
        co_return std::vector<PvcUsage>{};
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, worker(shared), asio::deferred));
    std::vector<Op> workers;
    for (std::size_t i = 0; i < std::min(parallel_nodes, shared->nodes.size()); ++i)
        workers.push_back(asio::co_spawn(executor, worker(shared), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(workers));
    co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    std::lock_guard lock(shared->mutex);
    co_return std::move(shared->entries);
}

} // namespace velor::diagnostics
