/*
 * Creates, waits for and removes the privileged pods that open a shell on a node, and tracks open
 * shell sessions in NodeShells. node_shell_manifest pins a sleeping container to one node with the
 * host's PID, IPC and network. node_shell_command is the command that enters the host's namespaces
 * from inside that container. wait_for_node_shell_pod lists and watches the pod under a time limit
 * and deletes it on failure or timeout. NodeShells guards its maps with a mutex, and take_all
 * raises a generation counter so that an insert begun before the sweep is refused.
 */
#include "kube/node_shell.hpp"
#include "common/json_read.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/hex.hpp"
#include "common/map_take.hpp"
#include "common/sha256.hpp"
#include "logging.hpp"
#include "runtime/select.hpp"

namespace velor::kube {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "velor_lib::kube::node_shell";
// The image is pinned by both tag and digest. node_shell_image places them after the registry
// prefix.
constexpr std::string_view image_name = "alpine:3.24.2";
constexpr std::string_view image_digest =
    "sha256:294b683cb724975bec92580e1e685676bd4b50bda910ddb8c51d4cabeaec77e6";
// Four hours: the container sleeps this long, and activeDeadlineSeconds ends the pod at the same
// point.
constexpr int lifetime_seconds = 14400;

// With an empty name this is the pod collection in node_shell_namespace. With a name it is that
// one pod.
std::string pods_path(std::string_view name = {}) {
    return resource_path("", "v1", "pods", node_shell_namespace, name);
}

AppError bad_prefix(std::string reason) {
    return AppError::make(ErrorCode::invalid_input, "This is not a valid registry address.")
        .with_detail(std::move(reason))
        .with_hint("Only the registry in front of " + std::string(image_name) +
                   " can be changed, for example registry.example.com/dockerhub");
}

// Built outside the coroutines: GCC cannot keep a braced string literal in a coroutine frame.
QueryParams one_param(std::string key, std::string value) {
    return {{std::move(key), std::move(value)}};
}

// Delete options with a grace period of 0, so the pod is removed without waiting.
nlohmann::json no_grace() {
    return {{"gracePeriodSeconds", 0}};
}

// The caller casts to unsigned char first, since isalnum is undefined for negative char values.
bool allowed_char(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '/' || c == ':';
}

// Both terms must match. The second term names only the node_shell_label key, so it matches any
// node's hash value.
std::string selector() {
    return "app.kubernetes.io/managed-by=velor," + std::string(node_shell_label);
}

// True when a container status named shell has a running state. A pod without a status yet gives
// an empty array, and therefore false.
bool shell_running(const nlohmann::json& pod) {
    const auto statuses =
        pod.value("/status/containerStatuses"_json_pointer, nlohmann::json::array());
    return std::any_of(statuses.begin(), statuses.end(), [](const nlohmann::json& s) {
        return s.value("name", "") == "shell" && s.contains("state") &&
               s["state"].contains("running");
    });
}

// Joining reason and message with a space leaves a stray space when one of them is empty; this
// strips it. For example, " Pending" becomes "Pending", and all-whitespace text becomes "".
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Lists the pod, then watches it, until the container runs or the watch fails.
asio::awaitable<Result<nlohmann::json>> watch_until_running(const KubeClient& client,
                                                            std::string pod) {
    // The field selector narrows both the list and the watch to this one pod.
    const QueryParams by_name = one_param("fieldSelector", "metadata.name=" + pod);
    for (;;) {
        std::string path = pods_path();
        // The list serves two purposes: it checks whether the pod already runs, and it supplies
        // the resourceVersion the watch starts from, so no change between the two is missed.
        VELOR_CO_TRY(auto list, classify(co_await client.get(std::move(path), by_name)));
        for (const auto& item : list.value("items", nlohmann::json::array()))
            if (shell_running(item))
                co_return item;
        KubeRequest watch;
        watch.path = pods_path();
        watch.query = by_name;
        watch.query.emplace_back("watch", "true");
        watch.query.emplace_back(
            "resourceVersion", list.value("/metadata/resourceVersion"_json_pointer, std::string()));
        VELOR_CO_TRY(auto stream, classify(co_await client.request_stream(std::move(watch))));
        for (;;) {
            auto line = co_await stream.next_line();
            if (!line.ok())
                co_return classify_cluster_error(line.error());
            // A closed stream yields an empty line. The outer loop then lists again and gets a
            // fresh resourceVersion.
            if (!line.value())
                break; // the watch ended; list and watch again
            auto event = common::peer_json_or_discarded(*line.value());
            if (!event.is_object())
                continue;
            // An ERROR event carries a Status object. Its code (500 when missing), reason and
            // message become a classified cluster failure.
            if (event.value("type", "") == "ERROR")
                co_return classify_cluster_error(ClusterFailure::from_status(
                    {event.value("/object/code"_json_pointer, 500),
                     event.value("/object/reason"_json_pointer, std::string()),
                     event.value("/object/message"_json_pointer, std::string())}));
            // A DELETED event is ignored even if the pod's last state was running.
            if (event.value("type", "") != "DELETED" && event.contains("object") &&
                shell_running(event["object"]))
                co_return event["object"];
        }
    }
}

} // namespace

// Refused when take_all has raised the generation since the caller read it, so a shell that
// finishes starting during a sweep is not stored after it. The check and the store happen under
// the same lock. A repeated session id replaces the earlier entry.
bool NodeShells::insert(std::uint64_t generation, std::uint32_t session, NodeShellEntry entry) {
    std::lock_guard lock(mutex_);
    if (generation_.load() != generation)
        return false;
    entries_[session] = std::move(entry);
    return true;
}

std::optional<NodeShellEntry> NodeShells::take(std::uint32_t session) {
    std::lock_guard lock(mutex_);
    return common::take_entry(entries_, session);
}

// The generation is raised before the lock is taken, so any later insert holding the older
// generation fails. The result holds every live entry followed by every left-behind one, and both
// stores end up empty.
std::vector<NodeShellEntry> NodeShells::take_all() {
    ++generation_;
    std::lock_guard lock(mutex_);
    auto taken = common::take_entries_if(entries_, [](const NodeShellEntry&) { return true; });
    std::move(left_behind_.begin(), left_behind_.end(), std::back_inserter(taken));
    left_behind_.clear();
    return taken;
}

// stable_partition keeps the other clusters' left-behind entries at the front, in their order. The
// matching tail is moved into the result and then erased.
std::vector<NodeShellEntry> NodeShells::take_cluster(std::string_view cluster) {
    auto of_cluster = [&](const NodeShellEntry& entry) { return entry.cluster == cluster; };
    std::lock_guard lock(mutex_);
    auto taken = common::take_entries_if(entries_, of_cluster);
    auto kept = std::stable_partition(left_behind_.begin(), left_behind_.end(),
                                      [&](const NodeShellEntry& e) { return !of_cluster(e); });
    std::move(kept, left_behind_.end(), std::back_inserter(taken));
    left_behind_.erase(kept, left_behind_.end());
    return taken;
}

void NodeShells::leave_behind(NodeShellEntry entry) {
    std::lock_guard lock(mutex_);
    left_behind_.push_back(std::move(entry));
}

std::vector<NodeShellEntry> NodeShells::take_left_behind() {
    std::lock_guard lock(mutex_);
    return std::exchange(left_behind_, {});
}

std::size_t NodeShells::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t NodeShells::left_behind() const {
    std::lock_guard lock(mutex_);
    return left_behind_.size();
}

void NodeShells::set_wait_limit(runtime::Duration limit) {
    std::lock_guard lock(mutex_);
    wait_limit_ = limit;
}

runtime::Duration NodeShells::wait_limit() const {
    std::lock_guard lock(mutex_);
    return wait_limit_;
}

// For example, registry:5000/mirror passes: the host may end in :5000, and the path segment mirror
// is lowercase with no colon. registry:latest fails because the port must be digits. host/Team
// fails on the uppercase path.
Status check_registry_prefix(std::string_view prefix) {
    if (prefix.empty() || prefix.size() > 200)
        return bad_prefix("empty, or longer than 200 characters");
    if (!std::all_of(prefix.begin(), prefix.end(),
                     [](char c) { return allowed_char(static_cast<unsigned char>(c)); }))
        return bad_prefix("only letters, digits and . - _ / : are allowed");
    if (prefix.front() == '/' || prefix.front() == '.' || prefix.front() == '-' ||
        prefix.back() == '/' || prefix.back() == ':')
        return bad_prefix("a registry cannot start or end with a separator");
    // These are refused anywhere in the prefix, not only in the path.
    if (prefix.find("//") != std::string_view::npos || prefix.find("..") != std::string_view::npos)
        return bad_prefix("empty path segment");
    const auto slash = prefix.find('/');
    const auto host = prefix.substr(0, slash);
    // The host is the text before the first slash. Everything after its first colon must be a
    // non-empty run of digits, so a second colon also fails.
    if (auto colon = host.find(':'); colon != std::string_view::npos) {
        const auto port = host.substr(colon + 1);
        if (colon == 0 || port.empty() ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return bad_prefix("the host may carry a port number, not a tag");
    }
    if (slash == std::string_view::npos)
        return ok_status();
    std::string_view rest = prefix.substr(slash + 1);
    // Each segment after the host is checked separately. The earlier checks ensure that none is
    // empty.
    while (!rest.empty()) {
        const auto next = rest.find('/');
        const auto segment = rest.substr(0, next);
        if (segment.find(':') != std::string_view::npos)
            return bad_prefix("a tag or port is not allowed in the path");
        if (std::any_of(segment.begin(), segment.end(),
                        [](char c) { return c >= 'A' && c <= 'Z'; }))
            return bad_prefix("the path after the host must be lowercase");
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    return ok_status();
}

// Trailing slashes are trimmed even though check_registry_prefix refuses them. For example,
// registry:5000/mirror becomes registry:5000/mirror/ followed by the image name, "@" and the
// digest.
std::string node_shell_image(std::string_view prefix) {
    while (!prefix.empty() && prefix.back() == '/')
        prefix.remove_suffix(1);
    return std::string(prefix) + "/" + std::string(image_name) + "@" + std::string(image_digest);
}

// The first 40 hex characters of the SHA-256 of the node name. This stays within Kubernetes'
// 63-character limit for label values and uses only hex digits, whatever the node name contains.
std::string node_shell_label_value(std::string_view node) {
    return common::sha256_hex(node).substr(0, 40);
}

// nodeName binds the pod directly to the node. The toleration with operator Exists and no key
// tolerates every taint. restartPolicy Never and a grace period of 0 mean that a pod which ends is
// not restarted and is removed without delay.
Result<nlohmann::json> node_shell_manifest(std::string_view pod, std::string_view node,
                                           std::string_view image) {
    nlohmann::json container = {{"name", "shell"},
                                {"image", image},
                                {"command", {"sleep", std::to_string(lifetime_seconds)}},
                                {"securityContext", {{"privileged", true}}},
                                {"stdin", true},
                                {"tty", true}};
    return nlohmann::json{{"apiVersion", "v1"},
                          {"kind", "Pod"},
                          {"metadata",
                           {{"name", pod},
                            {"namespace", node_shell_namespace},
                            {"labels",
                             {{"app.kubernetes.io/managed-by", "velor"},
                              {std::string(node_shell_label), node_shell_label_value(node)}}}}},
                          {"spec",
                           {{"nodeName", node},
                            {"hostPID", true},
                            {"hostIPC", true},
                            {"hostNetwork", true},
                            {"restartPolicy", "Never"},
                            {"terminationGracePeriodSeconds", 0},
                            {"priorityClassName", "system-node-critical"},
                            {"tolerations", {{{"operator", "Exists"}}}},
                            {"activeDeadlineSeconds", lifetime_seconds},
                            {"containers", {container}}}}};
}

// Runs nsenter into the mount, UTS, IPC, network and PID namespaces of process 1, which is the
// host's init because the pod uses hostPID. It then starts a login bash if one exists, otherwise
// sh.
std::vector<std::string> node_shell_command() {
    return {
        "nsenter", "-t",
        "1",       "-m",
        "-u",      "-i",
        "-n",      "-p",
        "--",      "/bin/sh",
        "-c",      "if command -v bash >/dev/null 2>&1; then exec bash -l; else exec sh -l; fi"};
}

// Prefers the shell container's waiting reason and message. If that container is not waiting, it
// falls back to a PodScheduled condition that is not True. It returns nullopt when neither
// explains the delay, and the loop stops at the first status named shell.
std::optional<std::string> node_shell_start_detail(const nlohmann::json& pod) {
    auto status = pod.find("status");
    if (status == pod.end() || !status->is_object())
        return std::nullopt;
    if (auto statuses = status->find("containerStatuses"); statuses != status->end()) {
        for (const auto& s : *statuses) {
            if (s.value("name", "") != "shell")
                continue;
            if (s.contains("state") && s["state"].contains("waiting")) {
                const auto& waiting = s["state"]["waiting"];
                return trimmed(waiting.value("reason", "") + " " + waiting.value("message", ""));
            }
            break;
        }
    }
    for (const auto& condition : status->value("conditions", nlohmann::json::array()))
        if (condition.value("type", "") == "PodScheduled" &&
            condition.value("status", "") != "True")
            return trimmed(condition.value("reason", "") + " " + condition.value("message", ""));
    return std::nullopt;
}

// Best effort: a failed list returns quietly, and each deletion only logs its own failure. Pods in
// any phase other than Succeeded or Failed are kept.
asio::awaitable<void> clear_finished_node_shell_pods(const KubeClient& client) {
    std::string path = pods_path();
    QueryParams by_label = one_param("labelSelector", selector());
    auto list = co_await client.get(std::move(path), std::move(by_label));
    if (!list.ok())
        co_return;
    for (const auto& pod : list->value("items", nlohmann::json::array())) {
        const auto phase = pod.value("/status/phase"_json_pointer, std::string());
        const auto name = pod.value("/metadata/name"_json_pointer, std::string());
        if ((phase == "Succeeded" || phase == "Failed") && !name.empty())
            co_await discard_node_shell_pod(client, name);
    }
}

asio::awaitable<Result<nlohmann::json>> wait_for_node_shell_pod(const KubeClient& client,
                                                                std::string pod,
                                                                runtime::Duration limit,
                                                                runtime::Clock& clock) {
    // An empty outcome means the limit ran out. A watch that finished with an error still deletes
    // the pod before the error is returned.
    auto outcome = co_await runtime::with_timeout(watch_until_running(client, pod), limit, clock);
    if (outcome) {
        if (!outcome->ok())
            co_await discard_node_shell_pod(client, pod);
        co_return std::move(*outcome);
    }
    // After a timeout the pod is read once more so the error can say why it is stuck. A failed
    // read leaves the detail empty, and the pod is deleted either way.
    std::string path = pods_path(pod);
    auto read = co_await client.get(std::move(path));
    std::string detail;
    if (read.ok())
        detail = node_shell_start_detail(*read).value_or("");
    co_await discard_node_shell_pod(client, pod);
    co_return AppError::make(ErrorCode::connection, "The node shell pod did not start.")
        .with_detail(detail)
        .with_hint("The node may not be able to pull the image, or admission refused a privileged "
                   "pod in kube-system. Check the image in the dialog.");
}

// Never reports failure to the caller: a delete error is only logged.
asio::awaitable<void> discard_node_shell_pod(const KubeClient& client, std::string pod) {
    std::string path = pods_path(pod);
    nlohmann::json options = no_grace();
    auto deleted = co_await client.delete_object(std::move(path), std::move(options));
    if (!deleted.ok())
        log::warn(log_target, "node shell pod could not be removed",
                  {{"error", deleted.error().text()}});
}

// A 404 counts as success because the pod is already gone. Other failures are classified and
// returned.
asio::awaitable<Status> delete_node_shell_pod(const KubeClient& client, std::string pod) {
    std::string path = pods_path(pod);
    nlohmann::json options = no_grace();
    auto deleted = co_await client.delete_object(std::move(path), std::move(options));
    if (deleted.ok() || deleted.error().status_code() == 404)
        co_return ok_status();
    co_return classify_cluster_error(deleted.error());
}

} // namespace velor::kube
