// Command bodies of Argo CD applications: lists (also live), catalogues, detail, tree, diff,
// events, activity, revision metadata, logs, the production classification and the changes.
// Reading commands change nothing and write no audit entry.
#include <nlohmann/json.hpp>

#include "account.hpp"
#include "argocd/argocd.hpp"
#include "argocd/ops.hpp"
#include "argocd/watch.hpp"
#include "audit_log.hpp"
#include "clusters/registry.hpp"
#include "commands/cluster_calls.hpp"
#include "commands/register.hpp"
#include "common/json_read.hpp"
#include "lib.hpp"
#include "session_hooks.hpp"

namespace velor::commands {

namespace {

using argocd::ArgoCd;
using boost::asio::awaitable;

// The lookup runs on the blocking pool; argo and id are captured by reference, which holds because
// the coroutine waits for the job.
awaitable<Result<argocd::ArgoClientPtr>> instance_client(CallContext& context) {
    auto& argo = context.state<ArgoCd>();
    const auto& id = context.text("id");
    co_return co_await context.blocking([&] { return argocd::argo_client_for(argo, id); });
}

// Shared writer for the ordered answers, so every reading command sends compact JSON with its
// member order kept.
BodyResult ordered(const common::OrderedJson& value) {
    return BodyOutput::raw(common::write_compact(value));
}

// The gate and the client; for commands on one application also its reference check.
#define ARGO_CLIENT(client, check_ref)                                                             \
    VELOR_CO_CHECK(require_signed_in());                                                           \
    if (check_ref)                                                                                 \
        VELOR_CO_CHECK(argocd::check_app_ref(context.text("namespace"), context.text("name")));    \
    VELOR_CO_TRY(auto client, co_await instance_client(context))

awaitable<BodyResult> argocd_watch(CallContext& context) {
    // With false the macro skips the reference check: the live list covers the whole instance, not
    // one application.
    ARGO_CLIENT(client, false);
    auto& argo = context.state<ArgoCd>();
    auto executor = context.runtime().executor();
    const auto& channel = context.channel("onEvent");
    auto& clock = argo.clock();
    // insert gives the factory the new id, which is unused here, and returns that id. The task
    // spawned on the runtime executor runs the stream into the onEvent channel, with its abort
    // token passed to the sink. The client and channel are copied into it; the clock is held by
    // reference and lives in the ArgoCd state.
    auto id = argo.live_lists().insert([&](std::uint32_t) {
        kube::Subscription entry;
        entry.task = runtime::Task::spawn(executor, [client, channel,
                                                     &clock](runtime::AbortToken token) mutable {
            return argocd::run_app_stream(client, channel_sink(channel, std::move(token)), clock);
        });
        return entry;
    });
    // A refused insert, for whatever reason the live list gives, is answered with its error and no
    // task is kept.
    if (!id.ok())
        co_return std::move(id).error();
    // The answer is the bare subscription id, which argocd_unwatch takes back to stop the list.
    co_return BodyOutput(nlohmann::json(*id));
}

BodyResult argocd_unwatch(CallContext& context) {
    // Removes the list with the given subscription number; this command has no sign-in check.
    context.state<ArgoCd>().live_lists().remove(context.u32("subscription"));
    return BodyOutput();
}

awaitable<BodyResult> argocd_apps(CallContext& context) {
    ARGO_CLIENT(client, false);
    // The whole application list of the instance, written as summaries.
    auto apps = co_await argocd::list_argo_apps(*client);
    if (!apps.ok())
        co_return std::move(apps).error();
    co_return ordered(argocd::app_summaries_json(*apps));
}

// Read is the parser for one item; fetch_catalogue applies it to each item of the named
// collection, so one template covers all four catalogues.
template <common::OrderedJson (*Read)(const nlohmann::json&)>
awaitable<BodyResult> catalogue(CallContext& context, std::string collection) {
    ARGO_CLIENT(client, false);
    auto items = co_await argocd::fetch_catalogue(*client, std::move(collection), Read);
    if (!items.ok())
        co_return std::move(items).error();
    co_return ordered(*items);
}

// Clusters need two steps, parsing and then writing, so this adapter gives them the
// single-function form the template expects.
common::OrderedJson read_cluster_item(const nlohmann::json& item) {
    return argocd::argo_cluster_json(argocd::parse_argo_cluster(item));
}

// Each catalogue command differs only in its item parser and its collection name.
awaitable<BodyResult> argocd_app_sets(CallContext& context) {
    return catalogue<argocd::parse_app_set>(context, "applicationsets");
}
awaitable<BodyResult> argocd_projects(CallContext& context) {
    return catalogue<argocd::parse_project>(context, "projects");
}
awaitable<BodyResult> argocd_repos(CallContext& context) {
    return catalogue<argocd::parse_repo>(context, "repositories");
}
awaitable<BodyResult> argocd_clusters(CallContext& context) {
    return catalogue<read_cluster_item>(context, "clusters");
}

// The commands on one application that answer one JSON value.
using AppRead = awaitable<Result<common::OrderedJson>> (*)(const argocd::ArgoClient&,
                                                           const std::string&, const std::string&);
// Read is a fetch function on one application; the macro with true checks namespace and name
// before the client is looked up, and the answer is sent as it came.
template <AppRead Read> awaitable<BodyResult> app_read(CallContext& context) {
    ARGO_CLIENT(client, true);
    auto answer = co_await Read(*client, context.text("namespace"), context.text("name"));
    if (!answer.ok())
        co_return std::move(answer).error();
    co_return ordered(*answer);
}

awaitable<BodyResult> argocd_events(CallContext& context) {
    // Events of one application, so the reference is checked; the answer uses the same event form
    // as argocd_activity.
    ARGO_CLIENT(client, true);
    auto events =
        co_await argocd::fetch_app_events(*client, context.text("namespace"), context.text("name"));
    if (!events.ok())
        co_return std::move(events).error();
    co_return ordered(argocd::app_events_json(*events));
}

awaitable<BodyResult> argocd_activity(CallContext& context) {
    // Activity spans the instance, so there is no application reference to check.
    ARGO_CLIENT(client, false);
    auto events = co_await argocd::fetch_activity(*client);
    if (!events.ok())
        co_return std::move(events).error();
    co_return ordered(argocd::app_events_json(*events));
}

// Written out rather than through the macro because the revision needs its own check; every check
// runs before the client is fetched.
awaitable<BodyResult> argocd_revision(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    VELOR_CO_CHECK(argocd::check_app_ref(context.text("namespace"), context.text("name")));
    VELOR_CO_CHECK(argocd::check_revision(context.text("revision")));
    VELOR_CO_TRY(auto client, co_await instance_client(context));
    auto meta = co_await argocd::fetch_revision_meta(
        *client, context.text("namespace"), context.text("name"), context.text("revision"));
    if (!meta.ok())
        co_return std::move(meta).error();
    co_return ordered(*meta);
}

awaitable<BodyResult> argocd_logs(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    VELOR_CO_CHECK(argocd::check_app_ref(context.text("namespace"), context.text("name")));
    // The query is read as a record and checked before any client work, so a bad query makes no
    // request.
    const auto& query = context.record<argocd::ArgoLogQuery>("query");
    VELOR_CO_CHECK(argocd::check_log_query(query));
    VELOR_CO_TRY(auto client, co_await instance_client(context));
    auto lines = co_await argocd::fetch_app_logs(*client, context.text("namespace"),
                                                 context.text("name"), query);
    if (!lines.ok())
        co_return std::move(lines).error();
    co_return ordered(*lines);
}

awaitable<BodyResult> argocd_is_prod(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    // All references are checked up front; classification then gets the ArgoCd state, the cluster
    // registry, the instance id and the blocking pool.
    const auto& apps = context.records<argocd::ArgoAppRef>("apps");
    VELOR_CO_CHECK(argocd::check_app_refs(apps));
    auto classified = co_await argocd::classify_apps_prod(
        context.state<ArgoCd>(), context.state<clusters::ClusterRegistry>(), context.text("id"),
        apps, context.runtime().blocking_pool());
    if (!classified.ok())
        co_return std::move(classified).error();
    // Only the prod member of the classification is answered, as plain JSON.
    co_return BodyOutput(nlohmann::json(classified->prod));
}

// The four states every changing command needs, passed together to sync_apps and change_app.
argocd::ChangeStates change_states(CallContext& context) {
    return {context.state<ArgoCd>(), context.state<clusters::ClusterRegistry>(),
            context.state<AuditLog>(), context.runtime().blocking_pool()};
}

// The references, options and optional confirmation go to sync_apps unchecked here; the results
// come back already written and are sent raw.
awaitable<BodyResult> argocd_sync(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    auto results = co_await argocd::sync_apps(
        change_states(context), context.text("id"), context.records<argocd::ArgoAppRef>("apps"),
        context.record<argocd::ArgoSyncOptions>("options"), context.optional_text("confirmation"));
    if (!results.ok())
        co_return std::move(results).error();
    co_return BodyOutput::raw(argocd::app_results_json(*results));
}

// refresh_apps returns results and not a Result: a failure on one application is reported inside
// its own entry, not as a failed call.
awaitable<BodyResult> argocd_refresh(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    const auto& apps = context.records<argocd::ArgoAppRef>("apps");
    VELOR_CO_CHECK(argocd::check_app_refs(apps));
    VELOR_CO_TRY(auto client, co_await instance_client(context));
    // The "hard" flag is passed to refresh_apps together with the checked references and the
    // instance client.
    auto results = co_await argocd::refresh_apps(*client, apps, context.boolean("hard"));
    co_return BodyOutput::raw(argocd::app_results_json(results));
}

// Shared body of the single-application changes: the args say which change it is, and success
// gives an empty answer.
awaitable<BodyResult> single_change(CallContext& context, argocd::SingleChangeArgs args) {
    VELOR_CO_CHECK(require_signed_in());
    auto changed = co_await argocd::change_app(change_states(context), context.text("id"),
                                               context.record<argocd::ArgoAppRef>("app"), args,
                                               context.optional_text("confirmation"));
    if (!changed.ok())
        co_return std::move(changed).error();
    co_return BodyOutput();
}

awaitable<BodyResult> argocd_terminate(CallContext& context) {
    // Terminate needs no arguments beyond the change kind.
    return single_change(context, {argocd::SingleChange::terminate});
}

awaitable<BodyResult> argocd_rollback(CallContext& context) {
    // The history id, prune and dry-run flags are read into the arguments before the shared change
    // runs.
    argocd::SingleChangeArgs args{argocd::SingleChange::rollback};
    args.history_id = context.s64("historyId");
    args.prune = context.boolean("prune");
    args.dry_run = context.boolean("dryRun");
    return single_change(context, args);
}

awaitable<BodyResult> argocd_sync_policy(CallContext& context) {
    // The three flags of the sync policy are read from the call.
    argocd::SingleChangeArgs args{argocd::SingleChange::sync_policy};
    args.auto_sync = context.boolean("autoSync");
    args.self_heal = context.boolean("selfHeal");
    args.prune = context.boolean("prune");
    return single_change(context, args);
}

// Accepts an object keyed by name or an array by position, with positions following keys. For
// example ["ns", null, null, "Pod", "web", null, 100] gives namespace "ns", kind "Pod", resource
// name "web" and tail 100.
common::Outcome<argocd::ArgoLogQuery> read_log_query(const nlohmann::json& value) {
    static const char* keys[] = {"namespace",    "pod",       "group", "kind",
                                 "resourceName", "container", "tail"};
    // An array shorter than the index, or an object without the key, gives nullptr, which counts
    // as missing.
    auto member = [&](std::size_t index) -> const nlohmann::json* {
        if (value.is_array())
            return index < value.size() ? &value[index] : nullptr;
        auto it = value.find(keys[index]);
        return it == value.end() ? nullptr : &*it;
    };
    // Any other JSON type is refused before any field is read.
    if (!value.is_object() && !value.is_array())
        return common::Failure{"invalid type: expected struct ArgoLogQuery"};
    argocd::ArgoLogQuery query;
    const auto* ns = member(0);
    // Namespace is required: missing and null are refused alike.
    if (!ns || ns->is_null())
        return common::Failure{"missing field `namespace`"};
    if (!ns->is_string())
        return common::Failure{invalid_type(*ns, "a string")};
    query.namespace_ = ns->get<std::string>();
    // These pointers follow keys[1] to keys[5] in order, so member(i + 1) fills optional[i].
    std::optional<std::string>* optional[] = {&query.pod, &query.group, &query.kind,
                                              &query.resource_name, &query.container};
    // A missing or null optional field stays unset; any other type than a string is refused.
    for (std::size_t i = 0; i < 5; ++i) {
        const auto* got = member(i + 1);
        if (!got || got->is_null())
            continue;
        if (!got->is_string())
            return common::Failure{invalid_type(*got, "a string")};
        *optional[i] = got->get<std::string>();
    }
    // Tail is required; a value that json_integer cannot read as a uint32 is refused with its
    // reason.
    const auto* tail = member(6);
    if (!tail || tail->is_null())
        return common::Failure{"missing field `tail`"};
    auto count = common::json_integer<std::uint32_t>(*tail);
    if (!count.ok())
        return common::Failure{count.reason()};
    query.tail = *count;
    return query;
}

} // namespace

// The three records are registered first; app_read is instantiated once for each of detail, tree
// and diff.
void register_argocd_api_bodies(Dispatcher& dispatcher) {
    dispatcher.register_record<argocd::ArgoAppRef>("ArgoAppRef", argocd::read_app_ref);
    dispatcher.register_record<argocd::ArgoSyncOptions>("ArgoSyncOptions",
                                                        argocd::read_sync_options);
    dispatcher.register_record<argocd::ArgoLogQuery>("ArgoLogQuery", read_log_query);
    dispatcher.register_task("argocd_watch", argocd_watch);
    dispatcher.register_sync("argocd_unwatch", argocd_unwatch);
    dispatcher.register_task("argocd_apps", argocd_apps);
    dispatcher.register_task("argocd_app", app_read<argocd::fetch_app_detail>);
    dispatcher.register_task("argocd_tree", app_read<argocd::fetch_app_tree>);
    dispatcher.register_task("argocd_diff", app_read<argocd::fetch_app_diff>);
    dispatcher.register_task("argocd_events", argocd_events);
    dispatcher.register_task("argocd_activity", argocd_activity);
    dispatcher.register_task("argocd_revision", argocd_revision);
    dispatcher.register_task("argocd_logs", argocd_logs);
    dispatcher.register_task("argocd_app_sets", argocd_app_sets);
    dispatcher.register_task("argocd_projects", argocd_projects);
    dispatcher.register_task("argocd_repos", argocd_repos);
    dispatcher.register_task("argocd_clusters", argocd_clusters);
    dispatcher.register_task("argocd_is_prod", argocd_is_prod);
    dispatcher.register_task("argocd_sync", argocd_sync);
    dispatcher.register_task("argocd_refresh", argocd_refresh);
    dispatcher.register_task("argocd_terminate", argocd_terminate);
    dispatcher.register_task("argocd_rollback", argocd_rollback);
    dispatcher.register_task("argocd_sync_policy", argocd_sync_policy);

    // A page that loads again, and a sign-out, end every live application list. The cached
    // clients go too: their tokens must not outlive the session, nor an account reset that
    // removed the stored ones; the next use reads the credential entry again.
    App& app = dispatcher.app();
    // The hook captures app by reference, so the App must outlive the session hooks; when no
    // ArgoCd state exists, nothing is done.
    session_hooks(app).on_reload(SessionHooks::Reload::argocd_live_lists, [&app] {
        if (auto argo = app.state<ArgoCd>()) {
            argo->live_lists().stop_all();
            argo->forget_all_clients();
        }
    });
}

} // namespace velor::commands
