// Command bodies: Counts, describe text, pod logs, metrics and node disks. Each takes the
// cluster's client from a pool after the names it was given have passed their checks.
#include <boost/asio/awaitable.hpp>

#include "commands/cluster_calls.hpp"
#include "commands/register.hpp"
#include "common/json_write.hpp"
#include "kube/counts.hpp"
#include "kube/describe.hpp"
#include "kube/disks.hpp"
#include "kube/logs.hpp"
#include "kube/metrics.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kube/target.hpp"
#include "lib.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;

// One entry per count, in the same order, and a missing count becomes JSON null, so positions stay
// aligned with the targets: counts 3, none and 0 give the array 3, null, 0.
std::string write_counts(const std::vector<std::optional<std::uint32_t>>& counts) {
    auto array = common::OrderedJson::array();
    for (const auto& count : counts)
        if (count)
            array.push_back(*count);
        else
            array.push_back(nullptr);
    return common::write_compact(array);
}

awaitable<BodyResult> resource_counts(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto& targets = context.records<kube::WatchTarget>("targets");
    const auto& namespaces = context.texts("namespaces");
    // Namespaces and the number of targets are checked before any client is taken from the pool.
    VELOR_CO_CHECK(kube::validate_namespaces(namespaces));
    VELOR_CO_CHECK(kube::check_count_targets(targets.size()));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    // count_kinds is awaited without VELOR_CO_TRY. Its counts, one optional per target, go
    // straight to write_counts for the raw reply.
    auto counts = co_await kube::count_kinds(connected.client, runtime.discovery(),
                                             context.text("id"), targets, namespaces);
    co_return BodyOutput::raw(write_counts(counts));
}

awaitable<BodyResult> resource_describe(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto& id = context.text("id");
    const auto& target = context.record<kube::WatchTarget>("target");
    auto namespace_ = context.optional_text("namespace");
    const auto& name = context.text("name");
    // The namespace is checked only when given; the object name is always checked.
    if (namespace_) {
        const std::vector<std::string> one{*namespace_};
        VELOR_CO_CHECK(kube::validate_namespaces(one));
    }
    VELOR_CO_CHECK(kube::validate_object_name(name));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    // The target is resolved through the runtime's discovery with the connected client, and
    // describe_object receives the resolved form rather than the raw target.
    VELOR_CO_TRY(auto resolved, co_await kube::resolve_target(runtime.discovery(), id,
                                                              connected.client, target));
    VELOR_CO_TRY(auto text, co_await kube::describe_object(connected.client, resolved,
                                                           namespace_, name));
    co_return BodyOutput(nlohmann::json(std::move(text)));
}

awaitable<BodyResult> pod_logs(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto& request = context.record<kube::LogRequest>("request");
    const Channel channel = context.channel("onEvent");
    VELOR_CO_CHECK(kube::check_log_request(request));
    // Log streams take the watch client, not the standard client the other bodies here use.
    VELOR_CO_TRY(auto connected, co_await watch_client(context));
    auto executor = context.runtime().executor();
    // The stream is kept as an entry in live_lists. The number the factory receives is unused, and
    // the value insert returns on success is what this body sends back.
    auto opened = runtime.live_lists().insert([&](std::uint32_t) {
        kube::Subscription entry;
        entry.task = runtime::Task::spawn(
            executor, [client = connected.client, request, channel](runtime::AbortToken token) {
                return kube::stream_pod_logs(client, request, channel_sink(channel, token));
            });
        return entry;
    });
    if (!opened.ok())
        co_return std::move(opened).error();
    co_return BodyOutput(nlohmann::json(*opened));
}

awaitable<BodyResult> cluster_metrics(CallContext& context) {
    const auto& namespaces = context.texts("namespaces");
    VELOR_CO_CHECK(kube::validate_namespaces(namespaces));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    // Usage is listed for the checked namespaces and written straight out as raw JSON.
    VELOR_CO_TRY(auto usage, co_await kube::list_usage(connected.client, namespaces));
    co_return BodyOutput::raw(kube::write_cluster_usage(usage));
}

awaitable<BodyResult> node_disks(CallContext& context) {
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto disks, co_await kube::list_node_disks(connected.client));
    co_return BodyOutput::raw(kube::write_node_disks(disks));
}

} // namespace

void register_view_bodies(Dispatcher& dispatcher) {
    // Registers the reader that lets pod_logs read its "request" argument as a kube::LogRequest
    // record.
    dispatcher.register_record<kube::LogRequest>("LogRequest", kube::read_log_request);
    dispatcher.register_task("resource_counts", resource_counts);
    dispatcher.register_task("resource_describe", resource_describe);
    dispatcher.register_task("pod_logs", pod_logs);
    dispatcher.register_task("cluster_metrics", cluster_metrics);
    dispatcher.register_task("node_disks", node_disks);
}

} // namespace velor::commands
