// The bodies of the cluster list commands: list, import, update, remove, re-import, export,
// health and disconnect. The changes to the list itself (update, remove, re-import, export)
// need a signed-in user and are audited.
#include <boost/asio/awaitable.hpp>

#include "account.hpp"
#include "clusters/audit.hpp"
#include "clusters/export.hpp"
#include "clusters/hooks.hpp"
#include "clusters/import.hpp"
#include "clusters/probe.hpp"
#include "clusters/registry.hpp"
#include "clusters/reimport.hpp"
#include "clusters/removal.hpp"
#include "clusters/update.hpp"
#include "commands/register.hpp"
#include "health/settings.hpp"
#include "kube/runtime.hpp"
#include "kube/saved_forwards.hpp"
#include "kube/scale_memory.hpp"
#include "kubeconfig/import_sessions.hpp"
#include "kubeconfig/store.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "logstore/settings.hpp"
#include "logstore/state.hpp"
#include "preferences.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;
using clusters::ClusterRecord;
using clusters::ClusterRegistry;
using kubeconfig::KubeconfigStore;

// The target under which this file's info lines for imports, re-imports and exports are logged.
constexpr std::string_view log_target = "velor_lib::commands::clusters";

BodyOutput record_output(const ClusterRecord& record) {
    return BodyOutput::raw(clusters::write_cluster_record(record));
}

awaitable<BodyResult> clusters_list(CallContext& context) {
    const auto& registry = context.state<ClusterRegistry>();
    // The listing runs through context.blocking and is awaited; a failure returns its error as the
    // command's result.
    auto list = co_await context.blocking([&] { return clusters::list_clusters(registry); });
    if (!list.ok())
        co_return std::move(list).error();
    co_return BodyOutput::raw(clusters::write_cluster_records(*list));
}

// Has no signed-in gate; the "items" records are read by the ImportItem reader registered below,
// and the number imported is logged.
awaitable<BodyResult> clusters_import(CallContext& context) {
    auto& sessions = context.state<kubeconfig::ImportSessions>();
    const auto& registry = context.state<ClusterRegistry>();
    const auto& store = context.state<KubeconfigStore>();
    const auto& prefs = context.state<PreferencesStore>();
    const auto& session_id = context.text("sessionId");
    const auto& items = context.records<clusters::ImportItem>("items");
    auto imported = co_await context.blocking([&] {
        return clusters::import_clusters(sessions, registry, store, prefs, session_id, items);
    });
    if (!imported.ok())
        co_return std::move(imported).error();
    log::info(log_target, "clusters imported", {{"count", std::to_string(imported->size())}});
    co_return BodyOutput::raw(clusters::write_cluster_records(*imported));
}

awaitable<BodyResult> clusters_update(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    const auto& registry = context.state<ClusterRegistry>();
    const auto& prefs = context.state<PreferencesStore>();
    const auto& id = context.text("id");
    const auto& patch = context.record<clusters::ClusterUpdate>("patch");
    // Both steps run in one blocking call: the update, then the custom environment applied to the
    // updated record, whose result replaces after; a failure in either step fails the call.
    auto updated = co_await context.blocking([&]() -> Result<clusters::UpdatedCluster> {
        VELOR_TRY(auto changed, clusters::update_cluster(registry, id, patch));
        VELOR_TRY(changed.after,
                  clusters::apply_custom_environment(registry, prefs, changed.after));
        return changed;
    });
    if (!updated.ok())
        co_return std::move(updated).error();
    auto before = clusters::protection_of(updated->before);
    auto after = clusters::protection_of(updated->after);
    // An audit entry is written only when the cluster's protection changed, built from the record
    // as it was before the update.
    if (before != after)
        co_await clusters::record_cluster_audit(
            context.app(), audit::cluster_protection_entry(
                               clusters::audit_cluster_of(updated->before), before, after, {}));
    co_return record_output(updated->after);
}

awaitable<BodyResult> clusters_remove(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    // The removal gets every store shown here that may hold state for the cluster: runtime,
    // registry, kubeconfig, scale memory, log stores and their settings, health settings and saved
    // forwards.
    clusters::RemovalStates states{
        context.state<kube::ClusterRuntime>(),   context.state<ClusterRegistry>(),
        context.state<KubeconfigStore>(),        context.state<kube::ScaleMemory>(),
        context.state<logstore::LogStores>(),    context.state<logstore::StoreSettings>(),
        context.state<health::HealthSettings>(), context.state<kube::SavedForwards>()};
    const auto& hooks = clusters::cluster_hooks(context.app());
    auto removal = co_await clusters::remove_cluster(hooks, states, context.text("id"));
    // The removal is audited whenever a cluster was taken out, even when the overall outcome
    // failed, with the outcome's code in the entry; the error is returned only after that.
    if (removal.removed)
        co_await clusters::record_cluster_audit(
            context.app(),
            audit::cluster_removal_entry(clusters::audit_cluster_of(*removal.removed),
                                         audit::outcome_code(removal.outcome)));
    if (!removal.outcome.ok())
        co_return std::move(removal.outcome).error();
    co_return BodyOutput{};
}

awaitable<BodyResult> clusters_reimport(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    auto& runtime = context.state<kube::ClusterRuntime>();
    auto& sessions = context.state<kubeconfig::ImportSessions>();
    const auto& registry = context.state<ClusterRegistry>();
    const auto& store = context.state<KubeconfigStore>();
    const auto& id = context.text("id");
    const auto& session_id = context.text("sessionId");
    const auto& name = context.text("context");
    const auto& hooks = clusters::cluster_hooks(context.app());
    // The re-import is checked before anything changes, so a refused request leaves the node
    // shells and the stored kubeconfig as they were.
    VELOR_CO_CHECK(co_await context.blocking(
        [&] { return clusters::check_reimport(sessions, registry, id, session_id, name); }));
    // The node-shell pods go first, while the old credentials still reach them.
    co_await clusters::remove_node_shells(hooks, {runtime, registry, store}, id);
    auto replaced = co_await context.blocking([&] {
        return clusters::reimport_cluster(sessions, registry, store, id, session_id, name);
    });
    if (!replaced.ok())
        co_return std::move(replaced).error();
    // Each forget hook is optional; when present, the runtime state and log state kept for the id
    // are dropped, and only after the replacement succeeded.
    if (hooks.forget.forget_cluster)
        hooks.forget.forget_cluster(runtime, id);
    if (hooks.forget.forget_log_state)
        hooks.forget.forget_log_state(context.state<logstore::LogStores>(), id);
    log::info(log_target, "cluster kubeconfig re-imported");
    // The audit entry pairs the cluster as it was with the new context and server.
    co_await clusters::record_cluster_audit(
        context.app(),
        audit::cluster_reimport_entry(clusters::audit_cluster_of(replaced->before),
                                      replaced->after.context, replaced->after.server, {}));
    co_return record_output(replaced->after);
}

awaitable<BodyResult> clusters_export(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    const auto& registry = context.state<ClusterRegistry>();
    const auto& store = context.state<KubeconfigStore>();
    const auto& id = context.text("id");
    // The record is read first for its name, which makes the dialog's default file name, e.g. a
    // cluster named prod is offered as prod.yaml.
    auto record = co_await context.blocking([&] { return clusters::get_cluster(registry, id); });
    if (!record.ok())
        co_return std::move(record).error();
    DialogRequest request;
    request.kind = DialogKind::save_file;
    request.title = "Export kubeconfig";
    request.default_name = record->name + ".yaml";
    request.filters.push_back(FileFilter{"Kubeconfig", std::vector<std::string>{"yaml", "yml"}});
    request.parent = context.page();
    auto answer = co_await await_dialog(context.shell(), std::move(request));
    // Cancelling ends the call with empty output and no audit entry; a failed dialog and an answer
    // that is not a path map to their own errors.
    switch (answer.kind) {
    case DialogAnswer::Kind::cancelled:
        co_return BodyOutput{};
    case DialogAnswer::Kind::failed:
        co_return from_runtime_error(answer.text);
    case DialogAnswer::Kind::not_a_path:
        co_return from_dialog_path_error(answer.text);
    case DialogAnswer::Kind::chosen:
        break;
    }
    // The chosen path is checked against the store before anything is written, so a refused path
    // is neither written nor audited.
    VELOR_CO_CHECK(clusters::check_export_path(store, answer.path));
    auto written = co_await context.blocking(
        [&] { return clusters::export_cluster_kubeconfig(registry, store, id, answer.path); });
    // The export is audited whether or not the write succeeded, with its outcome code, before a
    // failure is returned.
    co_await clusters::record_cluster_audit(
        context.app(),
        audit::cluster_export_entry(clusters::audit_cluster_of(*record), answer.path.string(),
                                    audit::outcome_code(written)));
    if (!written.ok())
        co_return std::move(written).error();
    log::info(log_target, "cluster kubeconfig exported");
    // On success the result is the chosen path as a JSON string.
    co_return nlohmann::json(answer.path.string());
}

awaitable<BodyResult> clusters_health(CallContext& context) {
    // Has no signed-in gate; the probe runs through the cluster hooks on the runtime, registry and
    // store.
    clusters::ClusterAccessStates states{context.state<kube::ClusterRuntime>(),
                                         context.state<ClusterRegistry>(),
                                         context.state<KubeconfigStore>()};
    const auto& hooks = clusters::cluster_hooks(context.app());
    auto health = co_await clusters::probe_registered_cluster(hooks, states, context.text("id"));
    if (!health.ok())
        co_return std::move(health).error();
    co_return BodyOutput::raw(clusters::write_cluster_health(*health));
}

awaitable<BodyResult> cluster_disconnect(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto& registry = context.state<ClusterRegistry>();
    auto& log_stores = context.state<logstore::LogStores>();
    const auto& id = context.text("id");
    const auto& hooks = clusters::cluster_hooks(context.app());
    // Neither gated nor audited; the disconnect runs in one blocking call, and success returns
    // empty output.
    VELOR_CO_CHECK(co_await context.blocking(
        [&] { return clusters::disconnect_cluster(hooks, registry, runtime, log_stores, id); }));
    co_return BodyOutput{};
}

} // namespace

void register_cluster_bodies(Dispatcher& dispatcher) {
    // The ImportItem and ClusterUpdate readers are registered so that the "items" and "patch"
    // arguments reach the bodies as those records; all eight commands are registered as tasks.
    dispatcher.register_record<clusters::ImportItem>("ImportItem", clusters::read_import_item);
    dispatcher.register_record<clusters::ClusterUpdate>("ClusterUpdate",
                                                        clusters::read_cluster_update);
    dispatcher.register_task("clusters_list", clusters_list);
    dispatcher.register_task("clusters_import", clusters_import);
    dispatcher.register_task("clusters_update", clusters_update);
    dispatcher.register_task("clusters_remove", clusters_remove);
    dispatcher.register_task("clusters_reimport", clusters_reimport);
    dispatcher.register_task("clusters_export", clusters_export);
    dispatcher.register_task("clusters_health", clusters_health);
    dispatcher.register_task("cluster_disconnect", cluster_disconnect);
}

} // namespace velor::commands
