// Command bodies: one-off lists and discovery. Both take the cluster's client from the
// standard pool; the kinds come from the discovery cache unless a refresh is asked for.
#include <boost/asio/awaitable.hpp>

#include "commands/cluster_calls.hpp"
#include "commands/register.hpp"
#include "common/json_write.hpp"
#include "kube/discovery.hpp"
#include "kube/list.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kube/target.hpp"
#include "lib.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;

// Joins already serialized JSON objects into one array without parsing them again. After "[" the
// size is 1, so a comma goes before every element except the first: {"{a}", "{b}"} gives
// "[{a},{b}]", and an empty list gives "[]".
std::string write_objects(const std::vector<std::string>& objects) {
    std::string out = "[";
    for (const auto& object : objects) {
        if (out.size() > 1)
            out += ',';
        out += object;
    }
    out += ']';
    return out;
}

awaitable<BodyResult> resource_list(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto& id = context.text("id");
    const auto& target = context.record<kube::WatchTarget>("target");
    const auto& query = context.record<kube::ListQuery>("query");
    // The namespace is optional; only a namespace that is set is checked, as a list of one for the
    // list validator.
    if (query.namespace_) {
        const std::vector<std::string> one{*query.namespace_};
        VELOR_CO_CHECK(kube::validate_namespaces(one));
    }
    // Validation comes first, so a bad namespace fails before any client is taken from the pool.
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    // The target is resolved through the discovery cache for this cluster id.
    VELOR_CO_TRY(auto resolved,
                 co_await kube::resolve_target(runtime.discovery(), id, connected.client, target));
    VELOR_CO_TRY(auto objects, co_await kube::list_objects(connected.client, resolved, query));
    co_return BodyOutput::raw(write_objects(objects));
}

awaitable<BodyResult> cluster_discovery(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto& id = context.text("id");
    // Without refresh, a cached discovery is returned without connecting; a cache miss or a
    // refresh falls through to a live discovery.
    if (!context.boolean("refresh"))
        if (auto kinds = kube::cached_discovery(runtime.discovery(), id))
            co_return BodyOutput::raw(kube::write_discovered_kinds(*kinds));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto discovered, co_await kube::discover_kinds(connected.client));
    // The reply is written from the stored copy, so it matches what later cached reads return.
    VELOR_CO_TRY(auto stored,
                 kube::store_discovery(runtime.discovery(), id, std::move(discovered)));
    co_return BodyOutput::raw(kube::write_discovered_kinds(*stored));
}

} // namespace

// The record readers let the "target" and "query" arguments arrive as parsed records.
void register_resource_bodies(Dispatcher& dispatcher) {
    dispatcher.register_record<kube::WatchTarget>("WatchTarget", kube::read_watch_target);
    dispatcher.register_record<kube::ListQuery>("ListQuery", kube::read_list_query);
    dispatcher.register_task("resource_list", resource_list);
    dispatcher.register_task("cluster_discovery", cluster_discovery);
}

} // namespace velor::commands
