// Command bodies: root shells on nodes through the node-shell pod (start, stop), audited.
#include <boost/asio/awaitable.hpp>

#include "audit/change_hash.hpp"
#include "audit/entry.hpp"
#include "audit/steps.hpp"
#include "audit_log.hpp"
#include "clusters/audit.hpp"
#include "clusters/registry.hpp"
#include "commands/register.hpp"
#include "common/json_write.hpp"
#include "kube/exec.hpp"
#include "kube/node_shell.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kube/target.hpp"
#include "kubeconfig/store.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "runtime/random.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;

// Log target shared by every log line of the node-shell commands.
constexpr std::string_view log_target = "velor_lib::commands::node_shell";

// The checks run in a fixed order: a read-only cluster is refused first, whatever was typed.
// Otherwise the confirmation must be non-blank once trimmed. On a prod cluster it must also equal
// the cluster name exactly. For example, " prod-a \n" confirms a prod cluster named "prod-a",
// while "PROD-A" does not.
Status check_node_shell_allowed(const clusters::ClusterRecord& cluster,
                                const std::optional<std::string>& confirmation) {
    if (cluster.read_only)
        return AppError::make(ErrorCode::forbidden, "This cluster is opened read-only.")
            .with_hint("A node shell is root on the node; turn off read-only to open one.");
    // Strips spaces, tabs, CR and LF from both ends. A text made only of these becomes empty.
    auto trimmed = [](std::string text) {
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            return std::string();
        // The length is last minus first plus one. For " ab ", first is 1 and last is 2, so the
        // result is "ab".
        return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    };
    const std::string typed = confirmation ? trimmed(*confirmation) : std::string();
    // This check needs a confirmation to be present. A missing one on prod falls through to the
    // generic "needs confirmation" refusal below, while a blank one gets the prod message.
    if (confirmation && cluster.environment == clusters::Environment::prod && typed != cluster.name)
        return AppError::make(ErrorCode::forbidden,
                              "Type the cluster name to confirm a node shell on PROD.");
    if (typed.empty())
        return AppError::make(ErrorCode::forbidden, "A node shell needs confirmation.");
    return ok_status();
}

// Audit entry for a start, aimed at the Node. The change hash covers the image, namespace and pod
// name, so a refused or failed start is hashed with an empty pod name.
audit::AuditEntry start_entry(const clusters::ClusterRecord& cluster, const std::string& node,
                              const std::string& image, const std::string& pod,
                              std::optional<ErrorCode> error) {
    nlohmann::json change = {{"image", image}, {"namespace", "kube-system"}, {"pod", pod}};
    return audit::new_audit_entry(clusters::audit_cluster_of(cluster), "node-shell",
                                  {"", "v1", "Node", node, std::nullopt},
                                  audit::change_hash(change), error);
}

// Audit entry for a stop, aimed at the shell Pod in the node-shell namespace. Its hash covers only
// the pod name.
audit::AuditEntry stop_entry(const clusters::ClusterRecord& cluster, const std::string& pod,
                             std::optional<ErrorCode> error) {
    nlohmann::json change = {{"pod", pod}};
    return audit::new_object_audit_entry(clusters::audit_cluster_of(cluster), "node-shell-end",
                                         {"", "v1", "Pod", pod, kube::node_shell_namespace}, false,
                                         audit::change_hash(change), error);
}

// A failed audit append is logged and then dropped. The command's own result never depends on
// whether its entry was written.
awaitable<void> write_entry(CallContext& context, const clusters::ClusterRecord& cluster,
                            audit::AuditEntry entry) {
    auto& pool = context.runtime().blocking_pool();
    auto appended =
        co_await audit::append_audit_entry(context.state<AuditLog>(), std::move(entry), pool);
    if (!appended.ok())
        audit::log_audit_append_failure(appended.error(), cluster.name);
}

std::string new_pod_name() {
    // The pod name is unique per start through a random v4 UUID. If the random source fails, a
    // fixed suffix is used instead, so two such starts would get the same name.
    auto uuid = runtime::os_random().uuid_v4();
    return "node-shell-" +
           (uuid.ok() ? *uuid : std::string("00000000-0000-4000-8000-000000000000"));
}

// {"session","pod","namespace","image"} in that order.
BodyOutput shell_info(std::uint32_t session, const std::string& pod, const std::string& image) {
    // An ordered JSON object is used because it keeps insertion order. The key order of the reply
    // comes from the order of the assignments below.
    common::OrderedJson info;
    info["session"] = session;
    info["pod"] = pod;
    info["namespace"] = kube::node_shell_namespace;
    info["image"] = image;
    return BodyOutput::raw(common::write_compact(info));
}

// Removes the pod of a start that did not come through; one that cannot be removed is kept for
// the next reload, exit, removal or sign-in.
awaitable<void> remove_unused_pod(kube::ClusterRuntime& runtime, kube::NodeShellEntry entry) {
    // A successful delete ends here. On failure the entry is logged and handed to leave_behind,
    // which keeps the pod tracked for later removal.
    auto removed = co_await kube::delete_node_shell_pod(*entry.client, entry.pod);
    if (removed.ok())
        co_return;
    log::warn(log_target, "node shell pod left behind",
              {{"error", removed.error().serialize_compact()}});
    runtime.node_shells().leave_behind(std::move(entry));
}

// The pod, created and running; a failure is audited by the caller.
awaitable<Result<std::string>> run_node_shell_pod(CallContext& context,
                                                  const kube::KubeClient& client,
                                                  const std::string& node,
                                                  const std::string& image) {
    // Finished node-shell pods are cleared before a new one is created. The result of that cleanup
    // is not checked.
    co_await kube::clear_finished_node_shell_pods(client);
    std::string pod = new_pod_name();
    // A manifest error returns before anything is created on the cluster.
    VELOR_CO_TRY(auto manifest, kube::node_shell_manifest(pod, node, image));
    std::string path = kube::resource_path("", "v1", "pods", kube::node_shell_namespace);
    auto created = co_await client.create(std::move(path), std::move(manifest));
    if (!created.ok())
        co_return kube::classify_cluster_error(created.error());
    // The wait limit comes from the node-shell table. If the pod does not become ready within it,
    // the wait's error is returned in place of the pod name.
    auto limit = context.state<kube::ClusterRuntime>().node_shells().wait_limit();
    VELOR_CO_CHECK(
        co_await kube::wait_for_node_shell_pod(client, pod, limit, runtime::system_clock()));
    co_return pod;
}

// Inputs are validated before the cluster is looked up. The audit log is checked for writability
// before the permission check, so that even a refused start can be audited.
awaitable<BodyResult> node_shell_start(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto& registry = context.state<clusters::ClusterRegistry>();
    const auto& store = context.state<kubeconfig::KubeconfigStore>();
    const std::string node = context.text("node");
    VELOR_CO_CHECK(kube::validate_object_name(node));
    VELOR_CO_CHECK(kube::check_registry_prefix(context.text("registryPrefix")));
    const std::string image = kube::node_shell_image(context.text("registryPrefix"));
    VELOR_CO_TRY(auto cluster, clusters::get_cluster(registry, context.text("id")));
    auto& pool = context.runtime().blocking_pool();
    // If the audit log cannot be written, the start stops here, before any pod is created.
    VELOR_CO_CHECK(co_await audit::ensure_audit_writable(context.state<AuditLog>(), pool));
    if (auto allowed = check_node_shell_allowed(cluster, context.optional_text("confirmation"));
        !allowed.ok()) {
        // A refusal is audited with an empty pod name and the refusal's error code, then returned.
        auto entry = start_entry(cluster, node, image, "", allowed.error().code());
        co_await write_entry(context, cluster, std::move(entry));
        co_return std::move(allowed).error();
    }
    // A reload or sign-out from here on takes the table; the late entry must see it.
    const auto generation = runtime.node_shells().generation();
    VELOR_CO_TRY(auto standard,
                 co_await kube::client_for_cluster(runtime, registry, store, cluster.id));
    auto pod = co_await run_node_shell_pod(context, standard.client, node, image);
    // One start entry is written whether the pod came up or not. The error code is set only on
    // failure.
    auto entry = start_entry(cluster, node, image, pod.ok() ? *pod : std::string(),
                             pod.ok() ? std::nullopt : std::optional(pod.error().code()));
    co_await write_entry(context, cluster, std::move(entry));
    if (!pod.ok())
        co_return std::move(pod).error();

    // The streaming client is requested only after the pod is running and audited. If it fails,
    // the pod is removed.
    auto stream = co_await kube::stream_client_for_cluster(runtime, registry, store, cluster.id);
    // The entry holds its own shared copy of the standard client, so the pod can still be deleted
    // after this coroutine has returned.
    auto owner = std::make_shared<const kube::KubeClient>(standard.client);
    // Named: GCC 12 destroys temporaries passed to a co_awaited call twice.
    kube::NodeShellEntry unused{cluster.id, *pod, owner};
    if (!stream.ok()) {
        // The running pod would otherwise sleep on for hours.
        co_await remove_unused_pod(runtime, unused);
        co_return std::move(stream).error();
    }
    auto streaming = std::move(stream).value();
    const Channel channel = context.channel("onEvent");
    // Exec output text is sent on the "onEvent" channel. The channel is captured by value, so the
    // callback does not depend on this frame.
    kube::ShellSend send = [channel](const std::string& text) { return channel.send_text(text); };
    // The exec targets the "shell" container of the new pod. The terminal size comes from the cols
    // and rows arguments, read as 16-bit values.
    kube::ExecRequest request{cluster.id,
                              std::string(kube::node_shell_namespace),
                              *pod,
                              "shell",
                              kube::node_shell_command(),
                              context.u16("cols"),
                              context.u16("rows")};
    auto executor = context.runtime().executor();
    auto session = co_await kube::open_exec_session(runtime, streaming.client, std::move(request),
                                                    std::move(send), executor);
    if (!session.ok()) {
        co_await remove_unused_pod(runtime, unused);
        co_return std::move(session).error();
    }
    // insert receives the generation captured before the awaits. If it refuses, the session just
    // opened is stopped and the pod removed, so no shell keeps running without a table entry.
    if (!runtime.node_shells().insert(generation, *session, {cluster.id, *pod, owner})) {
        runtime.shells().stop(*session);
        co_await remove_unused_pod(runtime, unused);
        co_return AppError::make(ErrorCode::not_found, "The view that opened this shell is gone.");
    }
    // Only the environment name is logged. The node, pod and session are not.
    log::info(log_target, "node shell opened",
              {{"env", std::string(clusters::environment_name(cluster.environment))}});
    co_return shell_info(*session, *pod, image);
}

// The exec session is stopped first. take then removes the table entry, and an unknown or
// already-taken session returns an empty success with no audit entry.
awaitable<BodyResult> node_shell_stop(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto session = context.u32("session");
    runtime.shells().stop(session);
    auto taken = runtime.node_shells().take(session);
    if (!taken)
        co_return BodyOutput();
    // A failed delete hands a copy of the entry to leave_behind. The pod stays tracked, and the
    // error is still audited and returned.
    Status outcome = co_await kube::delete_node_shell_pod(*taken->client, taken->pod);
    if (!outcome.ok())
        runtime.node_shells().leave_behind(*taken);
    const auto& registry = context.state<clusters::ClusterRegistry>();
    // If the cluster record is gone by now, this returns its lookup error, and no stop entry is
    // written.
    VELOR_CO_TRY(auto cluster, clusters::get_cluster(registry, taken->cluster));
    auto entry = stop_entry(cluster, taken->pod,
                            outcome.ok() ? std::nullopt : std::optional(outcome.error().code()));
    co_await write_entry(context, cluster, std::move(entry));
    if (!outcome.ok())
        co_return std::move(outcome).error();
    co_return BodyOutput();
}

} // namespace

void register_node_shell_bodies(Dispatcher& dispatcher) {
    dispatcher.register_task("node_shell_start", node_shell_start);
    dispatcher.register_task("node_shell_stop", node_shell_stop);
}

} // namespace velor::commands
