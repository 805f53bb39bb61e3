// Disk usage of every node from its kubelet's statistics summary, read through the API
// server's node proxy: the root filesystem and, when it is a separate disk, the image
// filesystem. A node whose figures cannot be had in time is left out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"

namespace velor::kube {

struct FsStats {
    double capacity_bytes = 0;
    double used_bytes = 0;
    double available_bytes = 0;

    bool operator==(const FsStats&) const = default;
};

struct NodeDisk {
    std::string name;
    FsStats fs;
    std::optional<FsStats> image_fs; // none: no separate image disk

    bool operator==(const NodeDisk&) const = default;
};

inline constexpr std::chrono::milliseconds node_stats_timeout{5000};

// The figures of one filesystem object of a summary; none without numeric capacity and
// available bytes. Used bytes default to capacity minus available.
std::optional<FsStats> read_fs_stats(const nlohmann::json* value);

// The disks of one node from its summary body; none when the summary has no usable "fs".
std::optional<NodeDisk> node_disk_from_summary(const std::string& name, std::string_view body);

// The summary of one node through the proxy, within `limit`; none on any failure.
boost::asio::awaitable<std::optional<NodeDisk>>
read_node_fs_stats(const KubeClient& client, const std::string& name,
                   std::chrono::milliseconds limit = node_stats_timeout);

// Every node, in the order the API server lists them, all asked at once; nodes without
// figures are left out. The node list failing is the command's (classified) failure.
boost::asio::awaitable<Result<std::vector<NodeDisk>>>
list_node_disks(const KubeClient& client, std::chrono::milliseconds limit = node_stats_timeout);

// The reply: [{"name","fs":{capacityBytes,usedBytes,availableBytes},"imageFs"}, ...].
std::string write_node_disks(const std::vector<NodeDisk>& disks);

} // namespace velor::kube
