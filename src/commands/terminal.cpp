// Command bodies: local terminals prepared for a cluster (start, input, resize, stop).
#include <boost/asio/awaitable.hpp>

#include "clusters/registry.hpp"
#include "commands/register.hpp"
#include "kube/runtime.hpp"
#include "kube/target.hpp"
#include "kubeconfig/store.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "terminal/terminal_sessions.hpp"

namespace velor::commands {

namespace {

constexpr std::string_view log_target = "velor_lib::commands::terminal";

// The cluster's one-context kubeconfig, with the namespace written into its context.
Result<std::string> terminal_kubeconfig(kubeconfig::UsableContext usable,
                                        const std::optional<std::string>& namespace_) {
    const auto& source = usable.kubeconfig;
    // A copy of the context entry, so writing the namespace into it leaves the loaded kubeconfig
    // unchanged.
    kubeconfig::NamedEntry context = source.context();
    if (namespace_) {
        // A context with no body starts from an empty object; other keys already in the body are
        // kept and only "namespace" is set or replaced.
        nlohmann::json body = context.body.value_or(nlohmann::json::object());
        body["namespace"] = *namespace_;
        context.body = std::move(body);
    }
    kubeconfig::SingleContextKubeconfig prepared(source.cluster(), source.user(), context);
    return kubeconfig::write_kubeconfig_yaml(prepared);
}

Result<terminal::TerminalSpawnRequest> prepare_terminal(CallContext& context) {
    // The checks that need no cluster run first (namespace, then profile), so a bad request fails
    // before the registry or kubeconfig store is used.
    auto namespace_ = context.optional_text("namespace");
    if (namespace_) {
        const std::string namespaces[] = {*namespace_};
        VELOR_CHECK(kube::validate_namespaces(namespaces));
    }
    const auto& profile = context.record<preferences::TerminalProfile>("profile");
    if (const auto* wsl = std::get_if<preferences::WslProfile>(&profile))
        // WSL is not there on this system, so no distribution is listed.
        return AppError::make(ErrorCode::not_found, "This WSL distro is not installed.")
            .with_detail(wsl->distro);
    const auto& registry = context.state<clusters::ClusterRegistry>();
    VELOR_TRY(auto cluster, clusters::get_cluster(registry, context.text("id")));
    // A read-only cluster is refused before its kubeconfig is loaded or written out as YAML.
    if (cluster.read_only)
        return AppError::make(ErrorCode::forbidden, "This cluster is opened read-only.")
            .with_hint("Turn off read-only in the cluster settings to open a kubectl terminal.");
    VELOR_TRY(auto usable, kubeconfig::load_cluster_context(
                               registry, context.state<kubeconfig::KubeconfigStore>(), cluster.id));
    VELOR_TRY(auto yaml, terminal_kubeconfig(std::move(usable), namespace_));
    terminal::TerminalSpawnRequest request;
    request.cluster_id = cluster.id;
    request.cluster_name = cluster.name;
    request.namespace_ = namespace_;
    // kubectl is looked for in a folder derived from the terminal manager's program folder.
    request.kubectl_folder = terminal::kubectl_bin_folder(
        context.state<kube::ClusterRuntime>().terminals().program_folder());
    request.profile = profile;
    request.kubeconfig_yaml = std::move(yaml);
    // The size the terminal is spawned with; later changes go through terminal_resize.
    request.cols = context.u16("cols");
    request.rows = context.u16("rows");
    return request;
}

boost::asio::awaitable<BodyResult> terminal_start(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const Channel channel = context.channel("onEvent");
    // Preparation and spawn are handed to context.blocking as one unit. Capturing context and
    // runtime by reference holds because the coroutine waits at the co_await below until the
    // lambda finishes.
    auto work = [&context, &runtime, channel]() -> Result<std::uint32_t> {
        VELOR_TRY(auto request, prepare_terminal(context));
        // request.cluster_id is read here, before request is moved into spawn; the cluster record
        // is used only for the environment named in the log line.
        VELOR_TRY(auto cluster, clusters::get_cluster(context.state<clusters::ClusterRegistry>(),
                                                      request.cluster_id));
        VELOR_TRY(auto id,
                  runtime.terminals().spawn(
                      runtime.sessions_folder().get(), std::move(request),
                      [channel](const std::string& text) { return channel.send_text(text); }));
        log::info(log_target, "cluster terminal opened",
                  {{"env", std::string(clusters::environment_name(cluster.environment))}});
        return id;
    };
    auto started = co_await context.blocking(work);
    // A failure from any step in the lambda, including prepare_terminal's checks, is returned as
    // this body's error.
    if (!started.ok())
        co_return std::move(started).error();
    co_return BodyOutput(nlohmann::json(*started));
}

BodyResult terminal_input(CallContext& context) {
    // The session manager's result passes through VELOR_CHECK, so its failure becomes this body's
    // error.
    VELOR_CHECK(context.state<kube::ClusterRuntime>().terminals().input(context.u32("session"),
                                                                        context.text("data")));
    return BodyOutput();
}

BodyResult terminal_resize(CallContext& context) {
    VELOR_CHECK(context.state<kube::ClusterRuntime>().terminals().resize(
        context.u32("session"), context.u16("cols"), context.u16("rows")));
    return BodyOutput();
}

BodyResult terminal_stop(CallContext& context) {
    // No check step here: this body answers with empty output once stop has run.
    context.state<kube::ClusterRuntime>().terminals().stop(context.u32("session"));
    return BodyOutput();
}

} // namespace

void register_terminal_bodies(Dispatcher& dispatcher) {
    // Only terminal_start is an awaitable task; the other three are synchronous bodies acting on a
    // session number.
    dispatcher.register_task("terminal_start", terminal_start);
    dispatcher.register_sync("terminal_input", terminal_input);
    dispatcher.register_sync("terminal_resize", terminal_resize);
    dispatcher.register_sync("terminal_stop", terminal_stop);
}

} // namespace velor::commands
