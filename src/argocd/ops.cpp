/*
 * Reads application references and sync options from JSON, decides whether the targeted
 * applications count as production, and runs syncs, rollbacks, terminations, sync-policy changes
 * and refreshes on them. Each change keeps the same order. First the references are checked and
 * classify_apps_prod runs; then guard_argo_prod_change decides, and its refusal is itself audited.
 * A real change then checks that the audit log is writable before sending anything, sends the
 * request and writes one audit entry per application with the request's outcome. Refresh skips the
 * guard and the audit and runs its requests concurrently, while sync sends one application at a
 * time.
 */
#include "argocd/ops.hpp"

#include <algorithm>

#include "account/rules.hpp"
#include "audit/change_hash.hpp"
#include "audit/steps.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "kube/target.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"

namespace velor::argocd {

namespace {

using boost::asio::awaitable;

// The log target under which failed audit writes are reported.
constexpr std::string_view log_target = "velor_lib::commands::argocd_api";

AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

// A null member counts as missing. For example, {"name":5} fails with "invalid type for `name`,
// expected a string".
common::Outcome<std::string> text_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return common::Failure{std::string("missing field `") + key + "`"};
    if (!it->is_string())
        return common::Failure{std::string("invalid type for `") + key + "`, expected a string"};
    return it->get<std::string>();
}

// Only ASCII letters change; every other byte is kept as it is.
std::string ascii_lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool is_prod_label(const std::map<std::string, std::string>& labels) {
    // The keys are checked in this order, and the first value equal to prd, prod or production
    // (ignoring ASCII case) makes the cluster production. {"stage":"PROD"} is production;
    // {"env":"staging"} moves on to the next key.
    for (const char* key : {"env", "environment", "stage"}) {
        auto it = labels.find(key);
        if (it == labels.end())
            continue;
        auto value = ascii_lower(it->second);
        if (value == "prd" || value == "prod" || value == "production")
            return true;
    }
    return false;
}

// Whether one application counts as production.
bool app_is_prod(const ArgoInstance& instance, const ArgoAppSummary& app,
                 const std::vector<ArgoCluster>& argo_clusters,
                 const std::vector<clusters::ClusterRecord>& registered) {
    // The matching Argo CD cluster entry is the first whose server address equals the
    // application's destination server or whose name equals its destination name.
    const ArgoCluster* entry = nullptr;
    for (const auto& cluster : argo_clusters) {
        if ((app.dest_server && same_server_address(cluster.server, *app.dest_server)) ||
            (app.dest_name && *app.dest_name == cluster.name)) {
            entry = &cluster;
            break;
        }
    }
    // The server comes from the application's own destination, else from the matched entry. An
    // application with neither cannot be placed and does not count as production.
    std::string server;
    if (app.dest_server)
        server = *app.dest_server;
    else if (entry)
        server = entry->server;
    else
        return false;
    // Cluster labels are consulted only when an entry matched.
    if (entry && is_prod_label(entry->labels))
        return true;
    // The first instance link whose address matches decides alone, so a link to a non-production
    // cluster ends the search with false.
    for (const auto& [address, cluster_id] : instance.cluster_links) {
        if (!same_server_address(address, server))
            continue;
        auto it = std::find_if(registered.begin(), registered.end(),
                               [&](const auto& record) { return record.id == cluster_id; });
        // A link to a cluster no longer registered counts as production.
        return it == registered.end() || it->environment == Environment::prod;
    }
    // Without a link, the first registered cluster with the same server decides; with no match at
    // all, the application is not production.
    for (const auto& record : registered)
        if (same_server_address(record.server, server))
            return record.environment == Environment::prod;
    return false;
}

awaitable<Result<bool>> run_change_request(const ArgoClient& client, std::string method,
                                           Segments segments, QueryPairs query,
                                           std::optional<json> body) {
    // The answer's body is dropped; only success or failure is passed on.
    auto answer = co_await argo_json_request(client, std::move(method), std::move(segments),
                                             std::move(query), std::move(body));
    if (!answer.ok())
        co_return std::move(answer).error();
    co_return true;
}

// A refused change on production leaves one entry per application, when the log can take it.
awaitable<void> audit_refusal(ChangeStates states, const ArgoInstance& instance,
                              std::string_view action, const std::vector<ArgoAppRef>& apps,
                              bool force, const std::function<json(const ArgoAppRef&)>& change) {
    // If the log cannot be written, the refusal goes unrecorded, and the caller still returns the
    // refusal.
    auto writable = co_await audit::ensure_audit_writable(states.audit, states.pool);
    if (!writable.ok())
        co_return;
    // Each entry is recorded as production with the forbidden outcome; the first failed write
    // stops the remaining entries.
    for (const auto& app : apps)
        if (!(co_await write_argo_audit(states.audit, instance, true, action, app, force,
                                        change(app), ErrorCode::forbidden, states.pool))
                 .ok())
            co_return;
}

} // namespace

common::Outcome<ArgoAppRef> read_app_ref(const json& value) {
    // A non-object is refused before any member is read, and both members are required.
    if (!value.is_object())
        return common::Failure{"invalid type: expected struct ArgoAppRef"};
    auto namespace_ = text_member(value, "namespace");
    if (!namespace_.ok())
        return common::Failure{namespace_.reason()};
    auto name = text_member(value, "name");
    if (!name.ok())
        return common::Failure{name.reason()};
    return ArgoAppRef{*namespace_, *name};
}

common::Outcome<ArgoSyncOptions> read_sync_options(const json& value) {
    if (!value.is_object())
        return common::Failure{"invalid type: expected struct ArgoSyncOptions"};
    ArgoSyncOptions options;
    // Each flag is optional: an absent or null member keeps the default, and a non-boolean refuses
    // the whole options. For example, {"prune":true,"dryRun":null} sets only prune.
    for (auto [key, out] :
         {std::pair{"prune", &options.prune}, std::pair{"dryRun", &options.dry_run},
          std::pair{"force", &options.force}, std::pair{"applyOnly", &options.apply_only},
          std::pair{"replace", &options.replace},
          std::pair{"serverSideApply", &options.server_side_apply}}) {
        auto it = value.find(key);
        if (it == value.end() || it->is_null())
            continue;
        if (!it->is_boolean())
            return common::Failure{std::string("invalid type for `") + key +
                                   "`, expected a boolean"};
        *out = it->get<bool>();
    }
    if (auto it = value.find("revision"); it != value.end() && !it->is_null()) {
        if (!it->is_string())
            return common::Failure{"invalid type for `revision`, expected a string"};
        options.revision = it->get<std::string>();
    }
    // A resources array, even an empty one, makes the list present; leaving it out leaves it
    // unset. Each element needs all four string members, and an empty namespace string is accepted
    // here.
    if (auto it = value.find("resources"); it != value.end() && !it->is_null()) {
        if (!it->is_array())
            return common::Failure{"invalid type for `resources`, expected a sequence"};
        options.resources.emplace();
        for (const auto& element : *it) {
            if (!element.is_object())
                return common::Failure{"invalid type: expected struct ArgoResourceRef"};
            ArgoResourceRef ref;
            for (auto [key, out] :
                 {std::pair{"group", &ref.group}, std::pair{"kind", &ref.kind},
                  std::pair{"namespace", &ref.namespace_}, std::pair{"name", &ref.name}}) {
                auto text = text_member(element, key);
                if (!text.ok())
                    return common::Failure{text.reason()};
                *out = *text;
            }
            options.resources->push_back(std::move(ref));
        }
    }
    return options;
}

Status check_app_refs(const std::vector<ArgoAppRef>& refs) {
    // The count must lie between 1 and max_apps_per_operation; the references are then checked in
    // order, and the first invalid one is returned.
    if (refs.empty() || refs.size() > max_apps_per_operation)
        return invalid("Choose 1 to 200 applications.");
    for (const auto& ref : refs)
        VELOR_CHECK(check_app_ref(ref.namespace_, ref.name));
    return ok_status();
}

bool same_server_address(std::string_view a, std::string_view b) {
    auto normal = [](std::string_view text) {
        auto out = account::trim_white_space(text);
        while (!out.empty() && out.back() == '/')
            out.pop_back();
        return ascii_lower(std::move(out));
    };
    return normal(a) == normal(b);
}

bool classify_app_env(const ArgoInstance& instance, const std::vector<ArgoAppSummary>& matched,
                      const std::vector<ArgoCluster>& argo_clusters,
                      const std::vector<clusters::ClusterRecord>& registered) {
    // A production instance makes every application production; otherwise a single production
    // application makes the whole operation production.
    if (instance.environment == Environment::prod)
        return true;
    return std::any_of(matched.begin(), matched.end(), [&](const ArgoAppSummary& app) {
        return app_is_prod(instance, app, argo_clusters, registered);
    });
}

awaitable<Result<ProdClassification>>
classify_apps_prod(ArgoCd& argo, const clusters::ClusterRegistry& registry, const std::string& id,
                   const std::vector<ArgoAppRef>& refs, boost::asio::thread_pool& pool) {
    // The instance file and the credential store are read on the blocking pool.
    auto found = co_await runtime::run_blocking(pool, [&] { return find_argo_instance(argo, id); });
    if (!found.ok())
        co_return std::move(found).error();
    auto client = co_await runtime::run_blocking(pool, [&] { return argo_client_for(argo, id); });
    if (!client.ok())
        co_return std::move(client).error();
    // prod starts true, so every early return below reports production.
    ProdClassification result{std::move(found).value(), *client, true};
    // A production instance needs no listing.
    if (result.instance.environment == Environment::prod)
        co_return result;
    // Applications and clusters are fetched at the same time. A failed application list fails the
    // call, while a failed cluster list only makes the result production.
    auto [apps, argo_clusters] =
        co_await run_both(list_argo_apps(**client), fetch_argo_clusters(**client));
    if (!apps.ok())
        co_return std::move(apps).error();
    std::vector<ArgoAppSummary> matched;
    // Each listed application is matched at most once by name and namespace. A repeated reference
    // therefore leaves matched shorter than refs, and the operation counts as production.
    for (auto& app : *apps)
        if (std::any_of(refs.begin(), refs.end(), [&](const ArgoAppRef& ref) {
                return ref.name == app.name && ref.namespace_ == app.namespace_;
            }))
            matched.push_back(std::move(app));
    // A requested application the instance does not list, or a cluster list that cannot be
    // read, counts as production.
    if (matched.size() < refs.size() || !argo_clusters.ok())
        co_return result;
    // Registered clusters are read only when the classification actually needs them.
    auto registered =
        co_await runtime::run_blocking(pool, [&] { return clusters::list_clusters(registry); });
    if (!registered.ok())
        co_return std::move(registered).error();
    result.prod = classify_app_env(result.instance, matched, *argo_clusters, *registered);
    co_return result;
}

Status guard_argo_prod_change(const std::string& instance_name, bool prod, bool dry_run,
                              const std::optional<std::string>& confirmation) {
    // Dry runs and non-production changes pass without confirmation.
    if (dry_run || !prod)
        return ok_status();
    // The confirmation is trimmed and then compared exactly, case included: " Main " confirms
    // instance "Main", but "main" does not.
    if (confirmation && account::trim_white_space(*confirmation) == instance_name)
        return ok_status();
    return AppError::make(ErrorCode::forbidden,
                          "Type the Argo CD instance name to confirm a change on PROD.");
}

awaitable<Status> write_argo_audit(const AuditLog& log, const ArgoInstance& instance, bool prod,
                                   std::string_view action, const ArgoAppRef& app, bool force,
                                   const json& change, std::optional<ErrorCode> outcome,
                                   boost::asio::thread_pool& pool) {
    // The instance appears in the audit log as a cluster with id "argocd:" plus its id, such as
    // "argocd:abc". Its environment is recorded as production whenever the change was classified
    // so, even if the instance is marked otherwise.
    const std::string cluster_id = "argocd:" + instance.id;
    audit::AuditCluster cluster{cluster_id, instance.name,
                                prod ? Environment::prod : instance.environment};
    audit::AuditObject object{"argoproj.io", "v1alpha1", "Application", app.name, app.namespace_};
    // Only a hash of the change body goes into the entry.
    auto entry = audit::new_object_audit_entry(cluster, action, object, force,
                                               audit::change_hash(change), outcome);
    auto appended = co_await audit::append_audit_entry(log, std::move(entry), pool);
    // A failed write is logged with the instance id and returned, so the caller decides whether to
    // stop.
    if (!appended.ok())
        log::error(log_target, "audit entry not written",
                   {{"error", appended.error().message()}, {"instance", instance.id}});
    co_return appended;
}

std::string app_results_json(const std::vector<ArgoAppResult>& results) {
    // Built by hand in compact form, for example [{"namespace":"a","name":"b","error":null}]; a
    // present error is written by serialize_app_error_compact.
    std::string out = "[";
    for (const auto& result : results) {
        if (out.size() > 1)
            out += ',';
        out += R"({"namespace":)" + json(result.app.namespace_).dump() + R"(,"name":)" +
               json(result.app.name).dump() + R"(,"error":)";
        if (result.error)
            serialize_app_error_compact(*result.error, out);
        else
            out += "null";
        out += '}';
    }
    return out + "]";
}

json sync_body(const ArgoAppRef& app, const ArgoSyncOptions& options) {
    // An empty revision or an empty resource list is left out of the body.
    json body{{"appNamespace", app.namespace_},
              {"dryRun", options.dry_run},
              {"name", app.name},
              {"prune", options.prune}};
    if (options.resources && !options.resources->empty()) {
        json resources = json::array();
        for (const auto& r : *options.resources)
            resources.push_back({{"group", r.group},
                                 {"kind", r.kind},
                                 {"name", r.name},
                                 {"namespace", r.namespace_}});
        body["resources"] = std::move(resources);
    }
    if (options.revision && !options.revision->empty())
        body["revision"] = *options.revision;
    // The strategy key is apply or hook: apply_only with force gives {"apply":{"force":true}}.
    body["strategy"] = {{options.apply_only ? "apply" : "hook", {{"force", options.force}}}};
    // syncOptions is added only when one of the two options is set.
    if (options.replace || options.server_side_apply) {
        json items = json::array();
        if (options.replace)
            items.push_back("Replace=true");
        if (options.server_side_apply)
            items.push_back("ServerSideApply=true");
        body["syncOptions"] = {{"items", std::move(items)}};
    }
    return body;
}

awaitable<Result<std::vector<ArgoAppResult>>>
sync_apps(ChangeStates states, const std::string& id, const std::vector<ArgoAppRef>& apps,
          const ArgoSyncOptions& options, const std::optional<std::string>& confirmation) {
    VELOR_CO_CHECK(check_app_refs(apps));
    // A revision or resource list, even an empty list, is refused for more than one application.
    if (apps.size() > 1 && (options.revision || options.resources))
        co_return invalid("A revision or single resources can be chosen for one application only.");
    // All options are validated before any network request.
    if (options.revision)
        VELOR_CO_CHECK(check_revision(*options.revision));
    if (options.resources)
        for (const auto& r : *options.resources) {
            VELOR_CO_CHECK(kube::validate_object_name(r.name));
            if (!r.namespace_.empty())
                VELOR_CO_CHECK(kube::validate_namespaces(std::vector<std::string>{r.namespace_}));
        }
    auto classified =
        co_await classify_apps_prod(states.argo, states.registry, id, apps, states.pool);
    if (!classified.ok())
        co_return std::move(classified).error();
    const auto& instance = classified->instance;
    auto guarded =
        guard_argo_prod_change(instance.name, classified->prod, options.dry_run, confirmation);
    if (!guarded.ok()) {
        // The refusal is audited with the same body a real sync would have sent.
        co_await audit_refusal(states, instance, "argocd-sync", apps, options.force,
                               [&](const ArgoAppRef& app) { return sync_body(app, options); });
        co_return std::move(guarded).error();
    }
    // Dry runs write no audit entries, so they skip this check. A real run stops before sending
    // any request if the log cannot be written.
    if (!options.dry_run) {
        auto writable = co_await audit::ensure_audit_writable(states.audit, states.pool);
        if (!writable.ok())
            co_return std::move(writable).error();
    }
    std::vector<ArgoAppResult> results;
    std::optional<AppError> audit_failure;
    // Applications are synced one at a time in input order; a failed sync does not stop the
    // others.
    for (const auto& app : apps) {
        if (audit_failure) {
            // Nothing more is sent once an entry could not be written.
            results.push_back({app, audit_failure});
            continue;
        }
        auto body = sync_body(app, options);
        auto sent = co_await run_change_request(
            *classified->client, "POST", segments("api", "v1", "applications", app.name, "sync"),
            QueryPairs(), body);
        // The entry records the request's outcome after the request; dry runs are not audited.
        if (!options.dry_run) {
            auto written = co_await write_argo_audit(states.audit, instance, classified->prod,
                                                     "argocd-sync", app, options.force, body,
                                                     audit::outcome_code(sent), states.pool);
            if (!written.ok())
                audit_failure = std::move(written).error();
        }
        // There is one result per application, in input order, carrying the request's error if it
        // had one.
        results.push_back({app, sent.ok() ? std::nullopt : std::optional(sent.error())});
    }
    co_return results;
}

awaitable<Result<ArgoAppSummary>> refresh_app(const ArgoClient& client, const ArgoAppRef& app,
                                              bool hard) {
    // refresh=hard or refresh=normal is passed as a query pair.
    QueryPairs query{{"appNamespace", app.namespace_}, {"refresh", hard ? "hard" : "normal"}};
    auto answer = co_await argo_json_request(
        client, "GET", segments("api", "v1", "applications", app.name), std::move(query));
    if (!answer.ok())
        co_return std::move(answer).error();
    co_return parse_argo_app(*answer);
}

awaitable<std::vector<ArgoAppResult>> refresh_apps(const ArgoClient& client,
                                                   const std::vector<ArgoAppRef>& apps, bool hard) {
    // Every request is created first, and run_all then runs them at the same time.
    std::vector<awaitable<Result<ArgoAppSummary>>> requests;
    for (const auto& app : apps)
        requests.push_back(refresh_app(client, app, hard));
    auto all = co_await run_all(std::move(requests));
    std::vector<ArgoAppResult> results;
    // Results are taken by index, so they follow the input order, not the completion order.
    for (std::size_t i = 0; i < apps.size(); ++i)
        results.push_back(
            {apps[i], all.results[i].ok() ? std::nullopt : std::optional(all.results[i].error())});
    co_return results;
}

json rollback_body(const ArgoAppRef& app, const SingleChangeArgs& args) {
    return {{"appNamespace", app.namespace_},
            {"dryRun", args.dry_run},
            {"id", args.history_id},
            {"name", app.name},
            {"prune", args.prune}};
}

json sync_policy_body(const ArgoAppRef& app, const SingleChangeArgs& args) {
    // With auto-sync off, automated stays null, and in a merge patch a null removes the automated
    // policy.
    json automated = nullptr;
    if (args.auto_sync)
        automated = {{"enabled", true}, {"prune", args.prune}, {"selfHeal", args.self_heal}};
    json patch = {{"spec", {{"syncPolicy", {{"automated", automated}}}}}};
    // The patch travels as a JSON string together with patchType merge.
    return {{"appNamespace", app.namespace_},
            {"name", app.name},
            {"patch", patch.dump()},
            {"patchType", "merge"}};
}

awaitable<Status> change_app(ChangeStates states, const std::string& id, const ArgoAppRef& app,
                             const SingleChangeArgs& args,
                             const std::optional<std::string>& confirmation) {
    // Wrapping the one application in a list lets it pass the same checks and classification as a
    // sync.
    std::vector<ArgoAppRef> apps{app};
    VELOR_CO_CHECK(check_app_refs(apps));
    auto classified =
        co_await classify_apps_prod(states.argo, states.registry, id, apps, states.pool);
    if (!classified.ok())
        co_return std::move(classified).error();
    const auto& instance = classified->instance;
    // Only rollback honours dry run; terminate and sync-policy changes are always guarded and
    // audited.
    const bool dry_run = args.kind == SingleChange::rollback && args.dry_run;
    std::string_view action = args.kind == SingleChange::terminate  ? "argocd-terminate"
                              : args.kind == SingleChange::rollback ? "argocd-rollback"
                                                                    : "argocd-sync-policy";
    // A termination has no body, so its audit hash is taken of null.
    auto change = [&](const ArgoAppRef& ref) -> json {
        if (args.kind == SingleChange::terminate)
            return nullptr;
        return args.kind == SingleChange::rollback ? rollback_body(ref, args)
                                                   : sync_policy_body(ref, args);
    };
    auto guarded = guard_argo_prod_change(instance.name, classified->prod, dry_run, confirmation);
    if (!guarded.ok()) {
        co_await audit_refusal(states, instance, action, apps, false, change);
        co_return std::move(guarded).error();
    }
    if (!dry_run) {
        auto writable = co_await audit::ensure_audit_writable(states.audit, states.pool);
        if (!writable.ok())
            co_return std::move(writable).error();
    }
    const auto& client = *classified->client;
    // sent starts as success, and each case of the switch replaces it with its request's result.
    Result<bool> sent = true;
    json body = change(app);
    switch (args.kind) {
    case SingleChange::terminate: {
        QueryPairs query{{"appNamespace", app.namespace_}};
        sent = co_await run_change_request(
            client, "DELETE", segments("api", "v1", "applications", app.name, "operation"),
            std::move(query), std::nullopt);
    } break;
    case SingleChange::rollback:
        sent = co_await run_change_request(
            client, "POST", segments("api", "v1", "applications", app.name, "rollback"),
            QueryPairs(), body);
        // An error detail that mentions auto-sync gets a hint to turn auto-sync off first.
        if (!sent.ok() && sent.error().detail() &&
            sent.error().detail()->find("auto-sync") != std::string::npos)
            sent.error().with_hint("Turn auto-sync off first; Argo CD would sync back to Git right "
                                   "away.");
        break;
    case SingleChange::sync_policy:
        sent = co_await run_change_request(
            client, "PATCH", segments("api", "v1", "applications", app.name), QueryPairs(), body);
        break;
    }
    // The audit entry is written after the request. A failed write is logged inside
    // write_argo_audit but does not change the returned status.
    if (!dry_run)
        (void)co_await write_argo_audit(states.audit, instance, classified->prod, action, app,
                                        false, body, audit::outcome_code(sent), states.pool);
    if (!sent.ok())
        co_return std::move(sent).error();
    co_return ok_status();
}

} // namespace velor::argocd
