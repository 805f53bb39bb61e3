// Node shells: a root shell on a node through a short-lived privileged pod in kube-system
// that shares the node's namespaces, and the table of open node shells whose pods are removed
// when the shell is stopped, the page reloads, the program exits or the cluster goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "runtime/clock.hpp"

namespace velor::kube {

inline constexpr std::string_view node_shell_namespace = "kube-system";
inline constexpr std::string_view node_shell_label = "velor.dev/node-shell";

struct NodeShellEntry {
    std::string cluster;
    std::string pod;
    // The client the pod was created with: its removal needs no session and no pool.
    std::shared_ptr<const KubeClient> client;
};

// The open node shells by session number, and the pods whose removal failed, kept so that the
// next reload, exit, cluster removal or sign-in tries again.
class NodeShells {
public:
    // Raised by take_all, so that a start that read it before cannot enter its shell after.
    std::uint64_t generation() const { return generation_.load(); }
    // False (nothing entered) when take_all ran after `generation` was read.
    bool insert(std::uint64_t generation, std::uint32_t session, NodeShellEntry entry);
    std::optional<NodeShellEntry> take(std::uint32_t session);
    // Every open shell and every pod left behind; raises the generation.
    std::vector<NodeShellEntry> take_all();
    std::vector<NodeShellEntry> take_cluster(std::string_view cluster);
    // A pod whose removal failed.
    void leave_behind(NodeShellEntry entry);
    std::vector<NodeShellEntry> take_left_behind();
    std::size_t size() const;
    std::size_t left_behind() const;

    // How long a start waits for the pod's container to run; tests shorten it.
    void set_wait_limit(runtime::Duration limit);
    runtime::Duration wait_limit() const;

private:
    runtime::Duration wait_limit_ = std::chrono::seconds(120);
    std::atomic<std::uint64_t> generation_{0};
    mutable std::mutex mutex_;
    std::map<std::uint32_t, NodeShellEntry> entries_;
    std::vector<NodeShellEntry> left_behind_;
};

// Nothing when the registry prefix is acceptable, else the rule it breaks.
Status check_registry_prefix(std::string_view prefix);
std::string node_shell_image(std::string_view prefix);
// The label value of a node: a digest of its name, which always fits a label.
std::string node_shell_label_value(std::string_view node);
Result<nlohmann::json> node_shell_manifest(std::string_view pod, std::string_view node,
                                           std::string_view image);
std::vector<std::string> node_shell_command();
// Why the pod did not start, if its status says.
std::optional<std::string> node_shell_start_detail(const nlohmann::json& pod);

// Deletes finished node-shell pods; never fails.
boost::asio::awaitable<void> clear_finished_node_shell_pods(const KubeClient& client);
// The running pod, or the error that ended the wait (connection "did not start" on time-out).
boost::asio::awaitable<Result<nlohmann::json>> wait_for_node_shell_pod(const KubeClient& client,
                                                                       std::string pod,
                                                                       runtime::Duration limit,
                                                                       runtime::Clock& clock);
// Deletes the pod, logging a failure.
boost::asio::awaitable<void> discard_node_shell_pod(const KubeClient& client, std::string pod);
// Deletes the pod; a pod already gone counts as deleted.
boost::asio::awaitable<Status> delete_node_shell_pod(const KubeClient& client, std::string pod);

} // namespace velor::kube
