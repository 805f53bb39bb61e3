/*
 * Reads each node's disk figures from its kubelet's stats summary through the API server's node
 * proxy and writes them as the JSON reply. list_node_disks lists the node names, starts
 * read_node_fs_stats for every node at once and waits for all of them; each read parses its body
 * through node_disk_from_summary and read_fs_stats. A node whose request or summary fails yields
 * nothing, so only the node list failing becomes an error. The results keep the node list's order.
 */
#include "kube/disks.hpp"
#include "common/json_read.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_write.hpp"
#include "common/utf8.hpp"
#include "kube/describe_text.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Takes a pointer so lookups chain: a null or non-object input gives null, which the next lookup
// passes through, so member(member(node, "runtime"), "imageFs") is null when runtime is missing.
const json* member(const json* object, std::string_view key) {
    if (!object || !object->is_object())
        return nullptr;
    auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

// The keys appear in the reply in this order.
common::OrderedJson fs_value(const FsStats& stats) {
    common::OrderedJson value = common::OrderedJson::object();
    value["capacityBytes"] = stats.capacity_bytes;
    value["usedBytes"] = stats.used_bytes;
    value["availableBytes"] = stats.available_bytes;
    return value;
}

// Takes client and name by value so the spawned coroutine's frame owns copies; read_node_fs_stats
// takes references, which stay valid only while this frame lives.
asio::awaitable<std::optional<NodeDisk>> read_node(KubeClient client, std::string name,
                                                   std::chrono::milliseconds limit) {
    co_return co_await read_node_fs_stats(client, name, limit);
}

} // namespace

// Capacity and available must both be JSON numbers, while used is optional; e.g. capacity 100 and
// available 30 without usedBytes give used 70, as does a non-numeric usedBytes.
std::optional<FsStats> read_fs_stats(const json* value) {
    if (!value || !value->is_object())
        return std::nullopt;
    const auto* capacity = member(value, "capacityBytes");
    const auto* available = member(value, "availableBytes");
    if (!capacity || !capacity->is_number() || !available || !available->is_number())
        return std::nullopt;
    FsStats stats;
    stats.capacity_bytes = capacity->get<double>();
    stats.available_bytes = available->get<double>();
    const auto* used = member(value, "usedBytes");
    stats.used_bytes = used && used->is_number() ? used->get<double>()
                                                 : stats.capacity_bytes - stats.available_bytes;
    return stats;
}

std::optional<NodeDisk> node_disk_from_summary(const std::string& name, std::string_view body) {
    // Invalid UTF-8 is rejected before parsing, and a body that does not parse gives none instead
    // of throwing.
    if (!common::is_valid_utf8(body))
        return std::nullopt;
    json summary = common::peer_json_or_discarded(body);
    if (summary.is_discarded())
        return std::nullopt;
    const auto* node = member(&summary, "node");
    // Only node.fs is required; a missing node or fs member gives null here and the node is
    // dropped.
    auto fs = read_fs_stats(member(node, "fs"));
    if (!fs)
        return std::nullopt;
    NodeDisk disk{name, *fs, std::nullopt};
    auto image = read_fs_stats(member(member(node, "runtime"), "imageFs"));
    // The image filesystem is kept only when its capacity or available bytes differ from the
    // root's; equal figures count as the same disk and give none.
    if (image && (image->capacity_bytes != fs->capacity_bytes ||
                  image->available_bytes != fs->available_bytes))
        disk.image_fs = image;
    return disk;
}

asio::awaitable<std::optional<NodeDisk>> read_node_fs_stats(const KubeClient& client,
                                                            const std::string& name,
                                                            std::chrono::milliseconds limit) {
    KubeRequest request;
    // Node names are DNS subdomains, which encoding leaves as they are; anything else a server
    // might send stays one path segment.
    request.path = "/api/v1/nodes/" + encode_path_segment(name) + "/proxy/stats/summary";
    // Each request carries its own timeout, and the reads run at once, so one slow kubelet does
    // not hold the others.
    request.timeout = limit;
    auto body = co_await client.request_text(std::move(request));
    // Any failure, including the timeout, gives none and the node is left out silently.
    if (!body.ok())
        co_return std::nullopt;
    co_return node_disk_from_summary(name, *body);
}

asio::awaitable<Result<std::vector<NodeDisk>>> list_node_disks(const KubeClient& client,
                                                               std::chrono::milliseconds limit) {
    KubeRequest request;
    request.path = "/api/v1/nodes";
    // Only metadata.name of each item is read, so the list is asked for with metadata_list_type.
    request.headers.emplace_back("Accept", std::string(metadata_list_type));
    auto listed = co_await client.request_json(std::move(request));
    if (!listed.ok())
        co_return classify_cluster_error(listed.error());
    std::vector<std::string> names;
    // Items without a string metadata.name are skipped.
    for (const auto& node : describe::array_items(member(&*listed, "items"))) {
        const auto* name = describe::at_path(node, "metadata.name");
        if (name && name->is_string())
            names.push_back(name->get<std::string>());
    }
    std::vector<NodeDisk> disks;
    // Returning here also keeps names[0] below in range.
    if (names.empty())
        co_return disks;
    // Op is spelled through names[0] only to name the type of one deferred co_spawn, so that the
    // operations fit in a vector that make_parallel_group takes as a ranged group.
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, read_node(client, names[0], limit),
                                       asio::deferred));
    std::vector<Op> reads;
    reads.reserve(names.size());
    for (const auto& name : names)
        reads.push_back(asio::co_spawn(executor, read_node(client, name, limit), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(reads));
    asio::experimental::wait_for_all wait_all;
    // wait_for_all lets every read finish; errors[i] and results[i] belong to names[i], and a read
    // that threw shows in errors[i] and is skipped like one that returned none.
    auto [order, errors, results] = co_await group.async_wait(wait_all, asio::use_awaitable);
    for (std::size_t i = 0; i < results.size(); ++i)
        if (!errors[i] && results[i])
            disks.push_back(std::move(*results[i]));
    co_return disks;
}

// imageFs is always present, as null without a separate image disk, so every node's object has the
// same shape.
std::string write_node_disks(const std::vector<NodeDisk>& disks) {
    auto reply = common::OrderedJson::array();
    for (const auto& disk : disks) {
        common::OrderedJson value = common::OrderedJson::object();
        value["name"] = disk.name;
        value["fs"] = fs_value(disk.fs);
        if (disk.image_fs)
            value["imageFs"] = fs_value(*disk.image_fs);
        else
            value["imageFs"] = nullptr;
        reply.push_back(std::move(value));
    }
    return common::write_compact(reply);
}

} // namespace velor::kube
