// Command bodies of the Helm side: the release views read Helm's storage Secrets; install,
// upgrade, uninstall and rollback run the Helm executable after the checks, the change guard
// and the audit check, and record the outcome; the repository and chart commands need no
// cluster.
#include <boost/asio/awaitable.hpp>

#include "audit/cluster_entries.hpp"
#include "audit/steps.hpp"
#include "audit_log.hpp"
#include "clusters/audit.hpp"
#include "clusters/guard.hpp"
#include "clusters/registry.hpp"
#include "commands/cluster_calls.hpp"
#include "commands/register.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "helm_icons.hpp"
#include "helm_repos.hpp"
#include "host/text_files.hpp"
#include "kube/helm.hpp"
#include "kube/helm_chart.hpp"
#include "kube/helm_cli.hpp"
#include "kube/target.hpp"
#include "kubeconfig/store.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "redact.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

constexpr std::string_view log_target = "velor_lib::commands::helm";

Status check_one_namespace(const std::string& namespace_) {
    const std::vector<std::string> one{namespace_};
    return kube::validate_namespaces(one);
}

// What the release views show: Secret data in manifests masked and values redacted.
kube::RevisionValues masked(kube::RevisionValues values) {
    values.user_values = redact(values.user_values);
    values.all_values = redact(values.all_values);
    values.manifest = kube::join_manifest_documents(values.manifest);
    return values;
}

kube::HelmChangeResult masked(kube::HelmChangeResult result) {
    if (result.manifest)
        result.manifest = kube::join_manifest_documents(*result.manifest);
    return result;
}

BodyOutput change_output(const kube::HelmChangeResult& result) {
    return BodyOutput::raw(common::write_compact(kube::change_result_json(result)));
}

// ---- views -------------------------------------------------------------------------------

awaitable<BodyResult> helm_releases(CallContext& context) {
    const auto& namespaces = context.texts("namespaces");
    VELOR_CO_CHECK(kube::validate_namespaces(namespaces));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto releases, co_await kube::list_helm_releases(connected.client, namespaces));
    auto out = common::OrderedJson::array();
    for (const auto& release : releases)
        out.push_back(kube::summary_json(release));
    co_return BodyOutput::raw(common::write_compact(out));
}

awaitable<BodyResult> helm_release(CallContext& context) {
    const auto& namespace_ = context.text("namespace");
    const auto& name = context.text("name");
    VELOR_CO_CHECK(check_one_namespace(namespace_));
    VELOR_CO_CHECK(kube::validate_object_name(name));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto details,
                 co_await kube::read_helm_release_history(connected.client, namespace_, name));
    details.values = masked(std::move(details.values));
    co_return BodyOutput::raw(common::write_compact(kube::details_json(details)));
}

awaitable<BodyResult> helm_revision(CallContext& context) {
    const auto& namespace_ = context.text("namespace");
    const auto& name = context.text("name");
    VELOR_CO_CHECK(check_one_namespace(namespace_));
    VELOR_CO_CHECK(kube::validate_object_name(name));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto values, co_await kube::read_helm_revision(connected.client, namespace_, name,
                                                                context.u32("revision")));
    co_return BodyOutput::raw(common::write_compact(kube::revision_values_json(masked(values))));
}

awaitable<BodyResult> helm_export(CallContext& context) {
    const auto& namespace_ = context.text("namespace");
    const auto& name = context.text("name");
    const auto& what = context.text("what");
    VELOR_CO_CHECK(check_one_namespace(namespace_));
    VELOR_CO_CHECK(kube::validate_object_name(name));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    kube::RevisionValues values;
    if (auto revision = context.optional_u32("revision")) {
        VELOR_CO_TRY(values, co_await kube::read_helm_revision(connected.client, namespace_, name,
                                                               *revision));
    } else {
        VELOR_CO_TRY(auto details,
                     co_await kube::read_helm_release_history(connected.client, namespace_, name));
        values = std::move(details.values);
        values.revision = details.release.revision;
    }
    std::string content;
    if (what == "values")
        content = redact(values.user_values);
    else if (what == "all-values")
        content = redact(values.all_values);
    else if (what == "manifest")
        content = kube::join_manifest_documents(values.manifest);
    else
        co_return AppError::make(ErrorCode::invalid_input,
                                 "Only values or the manifest can be saved.");
    auto file = name + "-r" + std::to_string(values.revision) + "-" + what;
    VELOR_CO_TRY(auto saved, co_await host::save_text_file(context.shell(), context.runtime(),
                                                           context.page(), std::move(file), "yaml",
                                                           std::move(content)));
    if (!saved)
        co_return BodyOutput(json(nullptr));
    co_return BodyOutput(json(*saved));
}

// ---- changes -----------------------------------------------------------------------------

// One release change after its own checks: the rendered kubeconfig, the guard, the audit
// check, the Helm run and the audit entry, in the order every change keeps.
struct ReleaseChange {
    std::string action; // "helm-install", ...
    std::string namespace_;
    std::string name;
    json record;
    bool dry_run = false;
    kube::HelmRun run;
};

awaitable<Result<std::string>> rendered_kubeconfig(CallContext& context) {
    const auto& id = context.text("id");
    co_return co_await context.blocking([&] {
        return kubeconfig::render_cluster_kubeconfig(context.state<clusters::ClusterRegistry>(),
                                                     context.state<kubeconfig::KubeconfigStore>(),
                                                     id);
    });
}

awaitable<void> append_change_entry(CallContext& context, const clusters::ClusterRecord& cluster,
                                    const ReleaseChange& change, std::optional<ErrorCode> error) {
    auto entry = audit::new_helm_audit_entry(clusters::audit_cluster_of(cluster), change.action,
                                             change.namespace_, change.name,
                                             audit::change_hash(change.record), error);
    auto appended = co_await audit::append_audit_entry(context.state<AuditLog>(), std::move(entry),
                                                       context.runtime().blocking_pool());
    if (!appended.ok())
        audit::log_audit_append_failure(appended.error(), cluster.name);
}

awaitable<BodyResult> run_release_change(CallContext& context, ReleaseChange change) {
    VELOR_CO_TRY(auto kubeconfig, co_await rendered_kubeconfig(context));
    change.run.kubeconfig = std::move(kubeconfig);
    const auto& id = context.text("id");
    VELOR_CO_TRY(auto cluster, co_await context.blocking([&] {
        return clusters::get_cluster(context.state<clusters::ClusterRegistry>(), id);
    }));
    auto confirmation = context.optional_text("confirmation");
    auto guard = clusters::guard_cluster_change(
        cluster, change.dry_run,
        confirmation ? std::optional<std::string_view>(*confirmation) : std::nullopt);
    auto& cli = context.state<kube::HelmCli>();
    auto& pool = context.runtime().blocking_pool();
    if (change.dry_run) {
        VELOR_CO_CHECK(guard);
        VELOR_CO_TRY(auto output, co_await kube::run_helm(cli, pool, std::move(change.run)));
        co_return change_output(masked(kube::shape_helm_output(output, true)));
    }
    VELOR_CO_CHECK(co_await audit::ensure_audit_writable(context.state<AuditLog>(), pool));
    if (!guard.ok()) {
        co_await append_change_entry(context, cluster, change, guard.error().code());
        co_return std::move(guard).error();
    }
    auto output = co_await kube::run_helm(cli, pool, std::move(change.run));
    co_await append_change_entry(context, cluster, change, audit::outcome_code(output));
    if (!output.ok())
        co_return std::move(output).error();
    log::info(log_target, "helm change done", {{"action", change.action}});
    co_return change_output(kube::shape_helm_output(*output, false));
}

std::vector<std::string> with_timeout(std::vector<std::string> args) {
    for (auto& arg : kube::helm_timeout_args())
        args.push_back(std::move(arg));
    return args;
}

awaitable<BodyResult> helm_install(CallContext& context) {
    const auto& namespace_ = context.text("namespace");
    const auto& name = context.text("name");
    const auto& repo = context.text("repo");
    const auto& chart = context.text("chart");
    const auto& version = context.text("version");
    const auto& values = context.text("values");
    VELOR_CO_CHECK(check_one_namespace(namespace_));
    VELOR_CO_CHECK(kube::check_release_name(name));
    VELOR_CO_CHECK(check_chart_ref(chart, "chart name"));
    VELOR_CO_CHECK(check_chart_ref(version, "chart version"));
    VELOR_CO_CHECK(kube::check_helm_values(values));
    VELOR_CO_TRY(auto exists, co_await context.blocking([&] { return helm_repo_exists(repo); }));
    if (!exists)
        co_return repo_not_configured();
    const bool dry_run = context.boolean("dryRun");
    ReleaseChange change{"helm-install", namespace_, name,
                         json{{"chart", repo + "/" + chart}, {"version", version},
                              {"values", values}},
                         dry_run, {}};
    std::vector<std::string> args{"install",     name,       repo + "/" + chart,
                                  "--version",   version,    "--namespace",
                                  namespace_,    "--values", "{work}/values.yaml"};
    if (context.boolean("createNamespace"))
        args.emplace_back("--create-namespace");
    args = with_timeout(std::move(args));
    if (dry_run)
        args.emplace_back("--dry-run=server");
    change.run.args = std::move(args);
    change.run.values = values;
    co_return co_await run_release_change(context, std::move(change));
}

struct HelmUpgradeTarget {
    std::string repo;
    std::string version;
};

common::Outcome<HelmUpgradeTarget> read_upgrade_target(const json& value) {
    if (!value.is_object())
        return common::Failure{invalid_type(value, "struct HelmUpgradeTarget")};
    HelmUpgradeTarget target;
    for (auto [key, field] : {std::pair{"repo", &target.repo}, {"version", &target.version}}) {
        auto it = value.find(key);
        if (it == value.end())
            return common::Failure{missing_field(key)};
        if (!it->is_string())
            return common::Failure{invalid_type(*it, "a string")};
        *field = it->get<std::string>();
    }
    return target;
}

// Where an upgrade takes its chart from: a repository (with a version) or the stored chart.
struct UpgradeSource {
    std::optional<std::string> repo;
    std::string version;
};

awaitable<Result<UpgradeSource>> choose_upgrade_source(CallContext& context,
                                                       const kube::ReleaseHead& head) {
    const json& metadata = head.chart.is_object() && head.chart.contains("metadata")
                               ? head.chart["metadata"]
                               : json(nullptr);
    const std::string chart = metadata.is_object() ? common::string_member(metadata, "name") : "";
    const std::string stored_version =
        metadata.is_object() ? common::string_member(metadata, "version") : "";
    const auto* target = context.optional_record<HelmUpgradeTarget>("target");
    auto& repos = context.state<HelmRepos>();
    if (target) {
        const std::string& repo = target->repo;
        const std::string& version = target->version;
        VELOR_CO_CHECK(check_chart_ref(chart, "chart name"));
        VELOR_CO_CHECK(check_chart_ref(version, "chart version"));
        VELOR_CO_TRY(auto versions, co_await context.blocking([&] {
            return find_chart_versions(repos, repo, chart);
        }));
        if (std::none_of(versions.begin(), versions.end(),
                         [&](const RepoEntry& entry) { return entry.version == version; }))
            co_return AppError::make(ErrorCode::not_found, chart + " " + version +
                                                               " is not in the repository " + repo +
                                                               ".")
                .with_hint("Refresh the Helm Charts page, then try again.");
        co_return UpgradeSource{repo, version};
    }
    const bool has_dependencies = metadata.is_object() && metadata.contains("dependencies") &&
                                  metadata["dependencies"].is_array() &&
                                  !metadata["dependencies"].empty();
    if (!has_dependencies)
        co_return UpgradeSource{std::nullopt, stored_version};
    VELOR_CO_CHECK(check_chart_ref(chart, "chart name"));
    VELOR_CO_CHECK(check_chart_ref(stored_version, "chart version"));
    VELOR_CO_TRY(auto found, co_await context.blocking([&] {
        return find_repo_with_chart_version(repos, chart, stored_version);
    }));
    if (!found)
        co_return AppError::make(ErrorCode::not_found,
                                 chart + " " + stored_version +
                                     " has sub-charts and is in no Helm repository Velor knows.")
            .with_hint("Add its repository in Preferences → Kubernetes, then try again.");
    co_return UpgradeSource{*found, stored_version};
}

awaitable<BodyResult> helm_upgrade(CallContext& context) {
    const auto& namespace_ = context.text("namespace");
    const auto& name = context.text("name");
    const auto& values = context.text("values");
    VELOR_CO_CHECK(check_one_namespace(namespace_));
    VELOR_CO_CHECK(kube::check_release_name(name));
    VELOR_CO_CHECK(kube::check_helm_values(values));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto head, co_await kube::read_helm_release(connected.client, namespace_, name));
    VELOR_CO_TRY(auto source, co_await choose_upgrade_source(context, head));
    const bool dry_run = context.boolean("dryRun");
    std::vector<std::string> args{"upgrade", name};
    if (source.repo) {
        args.push_back(*source.repo + "/" + common::string_member(head.chart["metadata"], "name"));
        args.emplace_back("--version");
        args.push_back(source.version);
    } else {
        args.emplace_back("{work}/chart");
    }
    for (const char* arg :
         {"--namespace", namespace_.c_str(), "--values", "{work}/values.yaml", "--reset-values"})
        args.emplace_back(arg);
    args = with_timeout(std::move(args));
    if (dry_run)
        args.emplace_back("--dry-run=server");
    ReleaseChange change{"helm-upgrade", namespace_, name,
                         json{{"values", values}, {"from", head.revision},
                              {"version", source.version}},
                         dry_run, {}};
    change.run.args = std::move(args);
    change.run.values = values;
    if (!source.repo) {
        change.run.chart = std::move(head.chart);
        change.run.write_chart = kube::write_release_chart;
    }
    co_return co_await run_release_change(context, std::move(change));
}

awaitable<BodyResult> helm_uninstall(CallContext& context) {
    const auto& namespace_ = context.text("namespace");
    const auto& name = context.text("name");
    VELOR_CO_CHECK(check_one_namespace(namespace_));
    VELOR_CO_CHECK(kube::check_release_name(name));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto head, co_await kube::read_helm_release(connected.client, namespace_, name));
    ReleaseChange change{"helm-uninstall", namespace_, name, json{{"uninstall", head.revision}},
                         false, {}};
    change.run.args = with_timeout({"uninstall", name, "--namespace", namespace_});
    co_return co_await run_release_change(context, std::move(change));
}

awaitable<BodyResult> helm_rollback(CallContext& context) {
    const auto& namespace_ = context.text("namespace");
    const auto& name = context.text("name");
    const auto revision = context.u32("revision");
    VELOR_CO_CHECK(check_one_namespace(namespace_));
    VELOR_CO_CHECK(kube::check_release_name(name));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto head, co_await kube::read_helm_release(connected.client, namespace_, name));
    if (revision == head.revision ||
        std::find(head.revisions.begin(), head.revisions.end(), revision) == head.revisions.end())
        co_return AppError::make(ErrorCode::invalid_input,
                                 "Revision " + std::to_string(revision) +
                                     " cannot be rolled back to: it is the current one or no "
                                     "longer kept.");
    const bool dry_run = context.boolean("dryRun");
    ReleaseChange change{"helm-rollback", namespace_, name, json{{"revision", revision}}, dry_run,
                         {}};
    change.run.args =
        with_timeout({"rollback", name, std::to_string(revision), "--namespace", namespace_});
    if (dry_run)
        change.run.args.emplace_back("--dry-run");
    co_return co_await run_release_change(context, std::move(change));
}

// ---- repositories and charts ---------------------------------------------------------------

awaitable<BodyResult> helm_repo_list(CallContext& context) {
    VELOR_CO_TRY(auto listed, co_await context.blocking([] { return list_repo_summaries(); }));
    co_return BodyOutput::raw(common::write_compact(listed));
}

awaitable<BodyResult> helm_repo_add(CallContext& context) {
    const auto& add = context.record<HelmRepoAdd>("repo");
    VELOR_CO_TRY(auto run, co_await context.blocking([&] { return plan_repo_add(add); }));
    VELOR_CO_TRY(auto output, co_await kube::run_helm(context.state<kube::HelmCli>(),
                                                      context.runtime().blocking_pool(),
                                                      std::move(run)));
    (void)output;
    log::info(log_target, "helm repository added", {{"repo", add.name}});
    co_return BodyOutput(json(nullptr));
}

awaitable<BodyResult> helm_repo_remove(CallContext& context) {
    const auto& name = context.text("name");
    VELOR_CO_TRY(auto exists, co_await context.blocking([&] { return helm_repo_exists(name); }));
    if (!exists)
        co_return repo_not_configured();
    kube::HelmRun run;
    run.args = {"repo", "remove", name};
    VELOR_CO_TRY(auto output, co_await kube::run_helm(context.state<kube::HelmCli>(),
                                                      context.runtime().blocking_pool(),
                                                      std::move(run)));
    (void)output;
    log::info(log_target, "helm repository removed", {{"repo", name}});
    co_return BodyOutput(json(nullptr));
}

awaitable<BodyResult> helm_charts(CallContext& context) {
    auto force = context.optional_boolean("force").value_or(false);
    VELOR_CO_TRY(auto listed, co_await list_charts(context.state<HelmRepos>(),
                                                   context.runtime().blocking_pool(),
                                                   context.boolean("refresh"), force));
    co_return BodyOutput::raw(common::write_compact(listed));
}

awaitable<BodyResult> helm_chart_versions(CallContext& context) {
    const auto& repo = context.text("repo");
    const auto& chart = context.text("chart");
    if (chart.empty() || chart.size() > 253)
        co_return AppError::make(ErrorCode::invalid_input, "This is not a chart name.");
    VELOR_CO_TRY(auto versions, co_await context.blocking([&] {
        return find_chart_versions(context.state<HelmRepos>(), repo, chart);
    }));
    co_return BodyOutput::raw(common::write_compact(chart_versions_json(versions)));
}

kube::HelmRun show_chart_run(CallContext& context, const char* what) {
    kube::HelmRun run;
    run.args = {"show", what, context.text("repo") + "/" + context.text("chart"), "--version",
                context.text("version")};
    return run;
}

awaitable<BodyResult> helm_chart_info(CallContext& context) {
    const auto& repo = context.text("repo");
    const auto& chart = context.text("chart");
    const auto& version = context.text("version");
    VELOR_CO_CHECK(check_chart_ref(chart, "chart name"));
    VELOR_CO_CHECK(check_chart_ref(version, "chart version"));
    VELOR_CO_TRY(auto entry, co_await context.blocking([&] {
        return find_chart_version(context.state<HelmRepos>(), repo, chart, version);
    }));
    auto readme = co_await kube::run_helm(context.state<kube::HelmCli>(),
                                          context.runtime().blocking_pool(),
                                          show_chart_run(context, "readme"));
    auto text = readme.ok() ? std::move(readme).value()
                            : "_The README could not be loaded: " + readme.error().message() + "_";
    co_return BodyOutput::raw(common::write_compact(chart_info_json(entry, std::move(text))));
}

awaitable<BodyResult> helm_chart_values(CallContext& context) {
    VELOR_CO_CHECK(check_chart_ref(context.text("chart"), "chart name"));
    VELOR_CO_CHECK(check_chart_ref(context.text("version"), "chart version"));
    VELOR_CO_TRY(auto exists,
                 co_await context.blocking([&] { return helm_repo_exists(context.text("repo")); }));
    if (!exists)
        co_return repo_not_configured();
    VELOR_CO_TRY(auto values, co_await kube::run_helm(context.state<kube::HelmCli>(),
                                                      context.runtime().blocking_pool(),
                                                      show_chart_run(context, "values")));
    co_return BodyOutput(json(values));
}

awaitable<BodyResult> helm_chart_icon(CallContext& context) {
    VELOR_CO_TRY(auto icon, co_await load_chart_icon(context.state<HelmRepos>(),
                                                     context.runtime().blocking_pool(),
                                                     context.text("repo"), context.text("chart")));
    if (!icon)
        co_return BodyOutput(json(nullptr));
    co_return BodyOutput(json(*icon));
}

} // namespace

void register_helm_bodies(Dispatcher& dispatcher) {
    dispatcher.register_record<HelmRepoAdd>("HelmRepoAdd", read_helm_repo_add);
    dispatcher.register_record<HelmUpgradeTarget>("HelmUpgradeTarget", read_upgrade_target);
    dispatcher.register_task("helm_releases", helm_releases);
    dispatcher.register_task("helm_release", helm_release);
    dispatcher.register_task("helm_revision", helm_revision);
    dispatcher.register_task("helm_export", helm_export);
    dispatcher.register_task("helm_install", helm_install);
    dispatcher.register_task("helm_upgrade", helm_upgrade);
    dispatcher.register_task("helm_uninstall", helm_uninstall);
    dispatcher.register_task("helm_rollback", helm_rollback);
    dispatcher.register_task("helm_repo_list", helm_repo_list);
    dispatcher.register_task("helm_repo_add", helm_repo_add);
    dispatcher.register_task("helm_repo_remove", helm_repo_remove);
    dispatcher.register_task("helm_charts", helm_charts);
    dispatcher.register_task("helm_chart_versions", helm_chart_versions);
    dispatcher.register_task("helm_chart_info", helm_chart_info);
    dispatcher.register_task("helm_chart_values", helm_chart_values);
    dispatcher.register_task("helm_chart_icon", helm_chart_icon);
}

} // namespace velor::commands
