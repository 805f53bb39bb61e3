/*
 * Reads node and pod usage from the resource metrics API and turns it into compact JSON.
 * list_usage fetches every node metrics object through list_all_pages, then every pod metrics
 * object for each namespace scope, and converts each one with node_usage or pod_usage into a Usage
 * in millicores and bytes. A pod's figure is the sum over its containers. The available flag is
 * set only after both listings have finished without a failure that ends the call.
 * write_cluster_usage then writes each entry with the keys namespace, name, cpuMillis and
 * memoryBytes.
 */
#include "kube/metrics.hpp"

#include "common/json_write.hpp"
#include "kube/describe_text.hpp"
#include "kube/list.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view metrics_group = "metrics.k8s.io";
constexpr std::string_view metrics_version = "v1beta1";

// Returns 0 for a null or non-object usage, a missing or non-string member, or a quantity that
// parse_quantity cannot read, so one bad figure never fails a listing.
double quantity_member(const json* usage, std::string_view member) {
    if (!usage || !usage->is_object())
        return 0;
    auto found = usage->find(member);
    if (found == usage->end() || !found->is_string())
        return 0;
    return parse_quantity(found->get<std::string>()).value_or(0);
}

std::string name_of(const json& object) {
    return describe::value_text(describe::at_path(object, "metadata.name"));
}

// Nodes carry no namespace, so namespace_name stays empty and is written as null.
Usage node_usage(const json& object) {
    auto [cpu, memory] = parse_cpu_memory(describe::at_path(object, "usage"));
    return Usage{std::nullopt, name_of(object), cpu, memory};
}

// Starts at zero and adds each container's usage, so a pod without a containers array reports 0
// and 0. For example, two containers whose CPU parses to 0.25 and 0.1 give 250 + 100 = 350
// millicores.
Usage pod_usage(const json& object) {
    Usage usage{std::nullopt, name_of(object), 0, 0};
    const auto* namespace_ = describe::at_path(object, "metadata.namespace");
    if (namespace_ && namespace_->is_string())
        usage.namespace_name = namespace_->get<std::string>();
    for (const auto& container : describe::array_items(describe::at_path(object, "containers"))) {
        auto [cpu, memory] = parse_cpu_memory(describe::at_path(container, "usage"));
        usage.cpu_millis += cpu;
        usage.memory_bytes += memory;
    }
    return usage;
}

// Keys are written in a fixed order through OrderedJson. A missing namespace is written as null
// rather than left out, so every entry has the same four keys.
common::OrderedJson usage_value(const Usage& usage) {
    common::OrderedJson value = common::OrderedJson::object();
    if (usage.namespace_name)
        value["namespace"] = *usage.namespace_name;
    else
        value["namespace"] = nullptr;
    value["name"] = usage.name;
    value["cpuMillis"] = usage.cpu_millis;
    value["memoryBytes"] = usage.memory_bytes;
    return value;
}

common::OrderedJson usage_array(const std::vector<Usage>& list) {
    auto array = common::OrderedJson::array();
    for (const auto& usage : list)
        array.push_back(usage_value(usage));
    return array;
}

} // namespace

std::pair<double, double> parse_cpu_memory(const json* usage) {
    // The CPU quantity is multiplied by 1000, so a parsed 0.5 becomes 500 millicores. Memory is
    // passed through without scaling.
    return {quantity_member(usage, "cpu") * 1000, quantity_member(usage, "memory")};
}

asio::awaitable<KubeResult<std::vector<json>>> list_all_pages(const KubeClient& client,
                                                              const std::string& path) {
    std::vector<json> items;
    // Collects every streamed item in order across all pages and returns true for each one.
    const ListItemSink sink = [&items](json item) {
        items.push_back(std::move(item));
        return true;
    };
    std::optional<std::string> next;
    // Each request asks for at most metrics_page_size (500) items. The loop stops when the server
    // sends no continue token or an empty one.
    do {
        QueryParams params{{"limit", std::to_string(metrics_page_size)}};
        if (next)
            params.emplace_back("continue", *next);
        auto page = co_await stream_list_page(client, path, params, sink);
        if (!page.ok())
            co_return std::move(page).error();
        next = page->continue_token;
    } while (next && !next->empty());
    co_return items;
}

asio::awaitable<Result<ClusterUsage>> list_usage(const KubeClient& client,
                                                 const std::vector<std::string>& namespaces) {
    ClusterUsage usage;
    auto nodes_path = resource_path(metrics_group, metrics_version, "nodes");
    auto nodes = co_await list_all_pages(client, nodes_path);
    if (nodes.ok()) {
        for (const auto& object : *nodes)
            usage.nodes.push_back(node_usage(object));
    } else {
        // A 404 or 503 means the metrics API is absent or not serving. In that case the empty
        // ClusterUsage, with available false, is returned and pods are never asked for. A 403
        // falls through so pods can still be listed. Any other status, or a failure with no HTTP
        // answer, is classified and ends the call.
        const auto& failure = nodes.error();
        bool answered = failure.source == FailureSource::status;
        int code = failure.status_code();
        if (answered && (code == 404 || code == 503))
            co_return ClusterUsage{};
        if (!answered || code != 403)
            co_return classify_cluster_error(failure);
    }
    std::vector<std::string> scopes = namespaces;
    // One empty scope makes the single pod listing cover all namespaces.
    if (scopes.empty())
        scopes.emplace_back();
    for (const auto& scope : scopes) {
        auto pods_path = resource_path(metrics_group, metrics_version, "pods", scope);
        auto pods = co_await list_all_pages(client, pods_path);
        if (!pods.ok()) {
            const auto& failure = pods.error();
            // A 403 skips only this namespace, and available still ends up true with the pods that
            // could be read. Any other failure discards everything gathered so far.
            if (failure.source == FailureSource::status && failure.status_code() == 403)
                continue;
            co_return classify_cluster_error(failure);
        }
        for (const auto& object : *pods)
            usage.pods.push_back(pod_usage(object));
    }
    usage.available = true;
    co_return usage;
}

// Appends to out rather than replacing its contents.
void write_usage(std::string& out, const Usage& usage) {
    out += common::write_compact(usage_value(usage));
}

std::string write_cluster_usage(const ClusterUsage& usage) {
    common::OrderedJson reply = common::OrderedJson::object();
    reply["available"] = usage.available;
    reply["pods"] = usage_array(usage.pods);
    reply["nodes"] = usage_array(usage.nodes);
    return common::write_compact(reply);
}

} // namespace velor::kube
