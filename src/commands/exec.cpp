// Command bodies: exec sessions into containers (start, input, resize, stop).
#include <boost/asio/awaitable.hpp>

#include "clusters/registry.hpp"
#include "commands/register.hpp"
#include "kube/exec.hpp"
#include "kube/logs.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kubeconfig/store.hpp"
#include "lib.hpp"
#include "logging.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;

constexpr std::string_view log_target = "velor_lib::commands::exec";

// A read-only cluster refuses shells whether or not they are confirmed. A prod cluster needs the
// caller's confirmation, and other environments pass. Because read-only is tested first, a
// read-only prod cluster reports the read-only error with its hint.
Status check_shell_allowed(const clusters::ClusterRecord& cluster, bool confirmed) {
    if (cluster.read_only)
        return AppError::make(ErrorCode::forbidden, "This cluster is opened read-only.")
            .with_hint("Turn off read-only in the cluster settings to open shells.");
    if (cluster.environment == clusters::Environment::prod && !confirmed)
        return AppError::make(ErrorCode::forbidden,
                              "A shell on a PROD cluster needs confirmation.");
    return ok_status();
}

awaitable<BodyResult> exec_start(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto& registry = context.state<clusters::ClusterRegistry>();
    // The request is assembled from the arguments first. exec_shell_command turns the shell word
    // into the command to run, and cols and rows give the initial terminal size.
    kube::ExecRequest request{context.text("id"),
                              context.text("namespace"),
                              context.text("pod"),
                              context.text("container"),
                              kube::exec_shell_command(context.word("shell")),
                              context.u16("cols"),
                              context.u16("rows")};
    // The name checks run before the registry lookup and before any connection, so malformed input
    // fails without touching the cluster.
    VELOR_CO_CHECK(
        kube::check_pod_and_container(request.namespace_, request.pod, request.container));
    VELOR_CO_TRY(auto cluster, clusters::get_cluster(registry, request.cluster_id));
    // The policy check runs after the cluster record is fetched and before the stream client is
    // created, so a refused shell opens no connection.
    VELOR_CO_CHECK(check_shell_allowed(cluster, context.boolean("confirmed")));
    VELOR_CO_TRY(
        auto connected,
        co_await kube::stream_client_for_cluster(
            runtime, registry, context.state<kubeconfig::KubeconfigStore>(), request.cluster_id));
    // The channel is copied, and the send callback captures that copy by value. The session can
    // then keep sending output after this body has returned.
    const Channel channel = context.channel("onEvent");
    // Named: GCC 12 destroys temporaries passed to a co_awaited call twice.
    kube::ShellSend send = [channel](const std::string& text) { return channel.send_text(text); };
    auto executor = context.runtime().executor();
    VELOR_CO_TRY(auto id,
                 co_await kube::open_exec_session(runtime, connected.client, std::move(request),
                                                  std::move(send), executor));
    // Only the environment name is logged, not the pod, container or command.
    log::info(log_target, "shell opened",
              {{"env", std::string(clusters::environment_name(cluster.environment))}});
    // The reply is the session id. exec_input, exec_resize and exec_stop take this id as their
    // "session" argument.
    co_return BodyOutput(nlohmann::json(id));
}

awaitable<BodyResult> exec_input(CallContext& context) {
    VELOR_CO_CHECK(co_await kube::send_exec_input(context.state<kube::ClusterRuntime>(),
                                                  context.u32("session"), context.text("data")));
    co_return BodyOutput();
}

awaitable<BodyResult> exec_resize(CallContext& context) {
    VELOR_CO_CHECK(co_await kube::send_exec_resize(context.state<kube::ClusterRuntime>(),
                                                   context.u32("session"), context.u16("cols"),
                                                   context.u16("rows")));
    co_return BodyOutput();
}

awaitable<BodyResult> exec_stop(CallContext& context) {
    // The result of stop is not inspected; the reply is null in every case.
    context.state<kube::ClusterRuntime>().shells().stop(context.u32("session"));
    co_return BodyOutput();
}

} // namespace

void register_exec_bodies(Dispatcher& dispatcher) {
    dispatcher.register_task("exec_start", exec_start);
    dispatcher.register_task("exec_input", exec_input);
    dispatcher.register_task("exec_resize", exec_resize);
    dispatcher.register_task("exec_stop", exec_stop);
}

} // namespace velor::commands
