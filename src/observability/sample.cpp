/*
 * Measures a cluster for sizing: it counts nodes, live pods and their containers, and can estimate
 * the log write rate. The estimate reads the stats summary of up to nodes_read_per_pass nodes,
 * waits, reads them again, and scales the summed growth of usedBytes to all nodes. Reads run with
 * bounded concurrency and a per-read timeout. A failed read becomes an empty entry that is dropped
 * from the estimate, so only the listing calls and the count conversions can fail the sample.
 */
#include "observability/sample.hpp"

#include <limits>

#include "common/form_encoding.hpp"
#include "common/json_read.hpp"
#include "kube/pool.hpp"
#include "runtime/gather.hpp"
#include "runtime/select.hpp"

namespace velor::observability {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

const json* member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::uint64_t container_log_bytes(const json& container) {
    const auto* logs = member(container, "logs");
    const auto* used = logs ? member(*logs, "usedBytes") : nullptr;
    // usedBytes may parse as unsigned or signed; a negative, missing or non-integer value counts
    // as 0.
    if (used && used->is_number_unsigned())
        return used->get<std::uint64_t>();
    if (used && used->is_number_integer() && used->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(used->get<std::int64_t>());
    return 0;
}

awaitable<std::vector<std::optional<std::uint64_t>>>
read_pass(const kube::KubeClient& client, const std::vector<std::string>& names,
          runtime::Clock& clock) {
    // At most nodes_read_per_pass reads are in flight at once; results come back index-aligned
    // with names, which the growth loop pairs by position.
    co_return co_await runtime::gather_bounded<std::optional<std::uint64_t>>(
        names.size(), nodes_read_per_pass,
        [&](std::size_t i) { return read_node_log_bytes(client, names[i], clock); });
}

// Counts are stored as uint32; a larger count fails with an internal error instead of being
// truncated.
Result<std::uint32_t> count32(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max())
        return AppError::make(ErrorCode::internal, "Something went wrong inside Velor.")
            .with_hint(
                "Try again. If it keeps happening, send the log file to the Velor maintainers.")
            .with_detail("out of range integral type conversion attempted");
    return static_cast<std::uint32_t>(n);
}

} // namespace

// Sums the usedBytes of every container in every pod of one node's summary; pods without a
// containers array add nothing.
std::uint64_t summary_log_bytes(const json& summary) {
    std::uint64_t sum = 0;
    const auto* pods = member(summary, "pods");
    if (!pods || !pods->is_array())
        return 0;
    for (const auto& pod : *pods) {
        const auto* containers = member(pod, "containers");
        if (!containers || !containers->is_array())
            continue;
        for (const auto& container : *containers)
            sum += container_log_bytes(container);
    }
    return sum;
}

awaitable<std::optional<std::uint64_t>> read_node_log_bytes(const kube::KubeClient& client,
                                                            const std::string& node,
                                                            runtime::Clock& clock) {
    kube::KubeRequest request;
    // The node name is form-encoded into the path, and the request goes through the API server's
    // node proxy to that node's stats summary.
    request.path = "/api/v1/nodes/" + common::form_encode(node) + "/proxy/stats/summary";
    // A timeout, request error or unparsable body all yield nullopt, so one slow or broken node
    // cannot fail the sample.
    auto text = co_await runtime::with_timeout(client.request_text(std::move(request)),
                                               std::chrono::seconds(15), clock);
    if (!text || !text->ok())
        co_return std::nullopt;
    auto parsed = common::read_json(text->value());
    if (!parsed.ok())
        co_return std::nullopt;
    co_return summary_log_bytes(*parsed);
}

awaitable<Result<ClusterSample>> sample_cluster_size(kube::ClusterRuntime& runtime,
                                                     const clusters::ClusterRegistry& registry,
                                                     const kubeconfig::KubeconfigStore& store,
                                                     const std::string& cluster_id,
                                                     std::uint32_t measure, runtime::Clock& clock) {
    VELOR_CO_TRY(auto connected,
                 co_await kube::client_for_cluster(runtime, registry, store, cluster_id));
    // The wait is capped at longest_measure_s; zero skips the log measurement entirely.
    const auto wait = std::min(measure, longest_measure_s);
    VELOR_CO_TRY(auto nodes, kube::classify(co_await connected.client.get("/api/v1/nodes")));
    kube::QueryParams live_pods;
    // Succeeded and Failed pods are excluded, so finished job pods do not inflate the pod and
    // container counts.
    live_pods.emplace_back("fieldSelector", "status.phase!=Succeeded,status.phase!=Failed");
    VELOR_CO_TRY(auto pods, kube::classify(co_await connected.client.get("/api/v1/pods",
                                                                         std::move(live_pods))));
    const auto* node_items = member(nodes, "items");
    const auto* pod_items = member(pods, "items");
    std::size_t node_count = node_items && node_items->is_array() ? node_items->size() : 0;
    std::size_t pod_count = pod_items && pod_items->is_array() ? pod_items->size() : 0;
    std::size_t containers = 0;
    if (pod_count)
        for (const auto& pod : *pod_items) {
            const auto* spec = member(pod, "spec");
            const auto* list = spec ? member(*spec, "containers") : nullptr;
            if (list && list->is_array())
                containers += list->size();
        }
    std::vector<std::string> names;
    if (node_count)
        for (const auto& node : *node_items) {
            const auto* metadata = member(node, "metadata");
            const auto* name = metadata ? member(*metadata, "name") : nullptr;
            // Only the first nodes_read_per_pass named nodes are sampled, while node_count still
            // counts every listed node.
            if (name && name->is_string() && names.size() < nodes_read_per_pass)
                names.push_back(name->get<std::string>());
        }
    ClusterSample sample{std::move(connected), {}};
    if (wait > 0 && !names.empty()) {
        auto first = co_await read_pass(sample.connected.client, names, clock);
        // The clock starts after the first pass, so the interval covers the sleep plus the second
        // pass; the 1-second floor below guards against a near-zero divisor.
        const auto start = clock.now();
        co_await clock.sleep_for(std::chrono::seconds(wait));
        auto second = co_await read_pass(sample.connected.client, names, clock);
        const double elapsed = std::chrono::duration<double>(clock.now() - start).count();
        const double interval = std::max(elapsed, 1.0);
        std::uint64_t growth = 0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < std::min(first.size(), second.size()); ++i) {
            if (!first[i] || !second[i])
                continue;
            ++kept;
            // A counter that shrank, for example after log rotation, adds zero growth but the node
            // still counts as kept.
            if (*second[i] >= *first[i])
                growth += *second[i] - *first[i];
        }
        // Example: 10 nodes, 5 kept, 600000 bytes of growth over 30 s gives 20000 × 10 / 5 = 40000
        // bytes a second. With no node kept the rate stays empty, and loki_log_rate falls back to
        // the container count.
        if (kept > 0)
            sample.size.log_bytes_per_sec =
                (static_cast<double>(growth) / interval) *
                (static_cast<double>(node_count) / static_cast<double>(kept));
    }
    // The counts are converted only after the measurement, so an overflowing count discards the
    // whole sample, including its connection.
    VELOR_CO_TRY(sample.size.nodes, count32(node_count));
    VELOR_CO_TRY(sample.size.pods, count32(pod_count));
    VELOR_CO_TRY(sample.size.containers, count32(containers));
    co_return sample;
}

} // namespace velor::observability
