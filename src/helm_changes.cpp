/*
 * Runs Helm release changes (install, upgrade, uninstall and rollback) on a registered cluster.
 * Each public entry checks its inputs, builds the Helm arguments and a JSON record of the change,
 * and hands a ReleaseChange to run_release_change. That function renders the kubeconfig, loads the
 * cluster, applies the change guard and runs Helm. Dry runs write no audit entry, while real runs
 * first require a writable audit log and then add exactly one entry, whether the guard refused,
 * Helm failed or it succeeded. Upgrade, uninstall and rollback read the current release first, and
 * upgrade uses it to choose between a repository chart and the stored chart.
 */
#include "helm_changes.hpp"

#include <algorithm>

#include "audit/change_hash.hpp"
#include "audit/cluster_entries.hpp"
#include "audit/steps.hpp"
#include "audit_log.hpp"
#include "clusters/audit.hpp"
#include "clusters/guard.hpp"
#include "clusters/registry.hpp"
#include "common/json_read.hpp"
#include "helm_repos.hpp"
#include "kube/helm.hpp"
#include "kube/helm_chart.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kube/target.hpp"
#include "kubeconfig/store.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"

namespace velor {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

constexpr std::string_view log_target = "velor_lib::commands::helm";

// One release change after its own checks.
struct ReleaseChange {
    std::string action; // "helm-install", ...
    std::string cluster_id;
    std::string namespace_;
    std::string name;
    // The record is hashed into the audit entry, so it holds what identifies the change (chart,
    // version, values, revisions) rather than the Helm arguments.
    json record;
    bool dry_run = false;
    // The text passed to guard_cluster_change; none means no confirmation was given.
    std::optional<std::string> confirmation;
    // The arguments and values are filled by the caller, and the kubeconfig is filled inside
    // run_release_change.
    kube::HelmRun run;
};

// Stores one Helm audit entry for a change that is not a dry run; `error` holds the failure code,
// or none when the change succeeded.
awaitable<void> append_change_entry(const HelmChangeStates& states,
                                    const clusters::ClusterRecord& cluster,
                                    const ReleaseChange& change, std::optional<ErrorCode> error) {
    co_await audit::record_change_entry(
        states.audit,
        audit::new_helm_audit_entry(clusters::audit_cluster_of(cluster), change.action,
                                    change.namespace_, change.name,
                                    audit::change_hash(change.record), error),
        states.pool, log_target);
}

// The rendered kubeconfig, the guard, the audit check, the Helm run and the audit entry.
awaitable<Result<kube::HelmChangeResult>> run_release_change(const HelmChangeStates& states,
                                                             ReleaseChange change) {
    // Blocking registry and kubeconfig work runs on the pool. Any failure here returns before the
    // guard or audit, so no entry is written for it.
    VELOR_CO_TRY(auto kubeconfig, co_await runtime::run_blocking(states.pool, [&] {
                     return kubeconfig::render_cluster_kubeconfig(states.registry, states.store,
                                                                  change.cluster_id);
                 }));
    change.run.kubeconfig = std::move(kubeconfig);
    VELOR_CO_TRY(auto cluster, co_await runtime::run_blocking(states.pool, [&] {
                     return clusters::get_cluster(states.registry, change.cluster_id);
                 }));
    // The guard is evaluated once, before the branch, so both dry and real runs use the same
    // decision.
    auto guard = clusters::guard_cluster_change(
        cluster, change.dry_run,
        change.confirmation ? std::optional<std::string_view>(*change.confirmation) : std::nullopt);
    // A dry run returns a guard refusal directly and never touches the audit log. Its manifest
    // documents are joined into one text before returning.
    if (change.dry_run) {
        VELOR_CO_CHECK(guard);
        VELOR_CO_TRY(auto output,
                     co_await kube::run_helm(states.cli, states.pool, std::move(change.run)));
        auto shaped = kube::shape_helm_output(output, true);
        if (shaped.manifest)
            shaped.manifest = kube::join_manifest_documents(*shaped.manifest);
        co_return shaped;
    }
    // The audit log must be writable before the guard result is acted on, so a refused change can
    // be recorded. If the log is not writable, neither an entry nor a Helm run happens.
    VELOR_CO_CHECK(co_await audit::ensure_audit_writable(states.audit, states.pool));
    if (!guard.ok()) {
        co_await append_change_entry(states, cluster, change, guard.error().code());
        co_return std::move(guard).error();
    }
    auto output = co_await kube::run_helm(states.cli, states.pool, std::move(change.run));
    // The entry is written before a Helm failure is returned, and outcome_code carries that
    // failure into it.
    co_await append_change_entry(states, cluster, change, audit::outcome_code(output));
    if (!output.ok())
        co_return std::move(output).error();
    log::info(log_target, "helm change done", {{"action", change.action}});
    co_return kube::shape_helm_output(*output, false);
}

// The timeout arguments always follow the ones passed in, and callers add their dry-run flag after
// calling this.
std::vector<std::string> with_timeout(std::vector<std::string> args) {
    for (auto& arg : kube::helm_timeout_args())
        args.push_back(std::move(arg));
    return args;
}

awaitable<Result<kube::ReleaseHead>> read_release(const HelmChangeStates& states,
                                                  const std::string& cluster_id,
                                                  const std::string& namespace_,
                                                  const std::string& name) {
    // Reading a release needs a cluster runtime, and without one the change stops before any Helm
    // run.
    if (!states.runtime)
        co_return internal_error("no cluster runtime for reading the release");
    VELOR_CO_TRY(auto connected, co_await kube::client_for_cluster(*states.runtime, states.registry,
                                                                   states.store, cluster_id));
    co_return co_await kube::read_helm_release(connected.client, namespace_, name);
}

// Where an upgrade takes its chart from: a repository (with a version) or the stored chart.
struct UpgradeSource {
    std::optional<std::string> repo;
    std::string chart;
    std::string version;
};

awaitable<Result<UpgradeSource>>
choose_upgrade_source(const HelmChangeStates& states, const kube::ReleaseHead& head,
                      const std::optional<HelmUpgradeTarget>& target) {
    // A static null value stands in when the stored chart has no metadata object, so the lookups
    // below read from an empty value.
    static const json no_metadata;
    const json& metadata = head.chart.is_object() && head.chart.contains("metadata") &&
                                   head.chart["metadata"].is_object()
                               ? head.chart["metadata"]
                               : no_metadata;
    if (!states.repos)
        co_return internal_error("no chart index cache for the upgrade");
    const std::string chart = common::string_member(metadata, "name");
    const std::string stored_version = common::string_member(metadata, "version");
    // With a target, the chart named in the stored metadata must be offered at the target version
    // by that repository. An empty version list also gives not_found.
    if (target) {
        VELOR_CO_CHECK(check_chart_ref(chart, "chart name"));
        VELOR_CO_CHECK(check_chart_ref(target->version, "chart version"));
        VELOR_CO_TRY(auto versions, co_await runtime::run_blocking(states.pool, [&] {
                         return find_chart_versions(*states.repos, target->repo, chart);
                     }));
        if (std::none_of(versions.begin(), versions.end(),
                         [&](const RepoEntry& entry) { return entry.version == target->version; }))
            co_return AppError::make(ErrorCode::not_found, chart + " " + target->version +
                                                               " is not in the repository " +
                                                               target->repo + ".")
                .with_hint("Refresh the Helm Charts page, then try again.");
        co_return UpgradeSource{target->repo, chart, target->version};
    }
    auto dependencies = metadata.is_object() ? metadata.find("dependencies") : metadata.end();
    const bool has_dependencies = metadata.is_object() && dependencies != metadata.end() &&
                                  dependencies->is_array() && !dependencies->empty();
    // A chart without sub-charts is upgraded from the stored chart itself, and the arguments then
    // point at {work}/chart. Here the stored version only reaches the audit record.
    if (!has_dependencies)
        co_return UpgradeSource{std::nullopt, chart, stored_version};
    // A chart with sub-charts needs a known repository holding the same name and stored version;
    // `found` is empty when none does.
    VELOR_CO_CHECK(check_chart_ref(chart, "chart name"));
    VELOR_CO_CHECK(check_chart_ref(stored_version, "chart version"));
    VELOR_CO_TRY(auto found, co_await runtime::run_blocking(states.pool, [&] {
                     return find_repo_with_chart_version(*states.repos, chart, stored_version);
                 }));
    if (!found)
        co_return AppError::make(ErrorCode::not_found,
                                 chart + " " + stored_version +
                                     " has sub-charts and is in no Helm repository Velor knows.")
            .with_hint("Add its repository in Preferences → Kubernetes, then try again.");
    co_return UpgradeSource{*found, chart, stored_version};
}

} // namespace

awaitable<Result<kube::HelmChangeResult>> run_helm_install(const HelmChangeStates& states,
                                                           HelmInstallRequest request) {
    VELOR_CO_CHECK(kube::check_release_namespace(request.namespace_));
    VELOR_CO_CHECK(kube::check_release_name(request.name));
    VELOR_CO_CHECK(check_chart_ref(request.chart, "chart name"));
    VELOR_CO_CHECK(check_chart_ref(request.version, "chart version"));
    VELOR_CO_CHECK(kube::check_helm_values(request.values));
    // The repository check runs only after all local checks pass, because it is blocking work on
    // the pool.
    VELOR_CO_TRY(auto exists, co_await runtime::run_blocking(
                                  states.pool, [&] { return helm_repo_exists(request.repo); }));
    if (!exists)
        co_return repo_not_configured();
    // For example, repo "repo-a" and chart "chart-b" give "repo-a/chart-b", which Helm resolves
    // against the configured repository.
    const auto reference = request.repo + "/" + request.chart;
    std::vector<std::string> args{"install",          request.name,    reference,
                                  "--version",        request.version, "--namespace",
                                  request.namespace_, "--values",      "{work}/values.yaml"};
    if (request.create_namespace)
        args.emplace_back("--create-namespace");
    args = with_timeout(std::move(args));
    // The flag order is --create-namespace, then the timeout arguments, then --dry-run=server,
    // which has the API server check the change without applying it.
    if (request.dry_run)
        args.emplace_back("--dry-run=server");
    // The record is built from a copy of the values before they are moved into the run below; that
    // order is what keeps them in the audit hash.
    ReleaseChange change{
        "helm-install",
        request.cluster_id,
        request.namespace_,
        request.name,
        json{{"chart", reference}, {"version", request.version}, {"values", request.values}},
        request.dry_run,
        std::move(request.confirmation),
        {}};
    change.run.args = std::move(args);
    change.run.values = std::move(request.values);
    co_return co_await run_release_change(states, std::move(change));
}

awaitable<Result<kube::HelmChangeResult>> run_helm_upgrade(const HelmChangeStates& states,
                                                           HelmUpgradeRequest request) {
    VELOR_CO_CHECK(kube::check_release_namespace(request.namespace_));
    VELOR_CO_CHECK(kube::check_release_name(request.name));
    VELOR_CO_CHECK(kube::check_helm_values(request.values));
    VELOR_CO_TRY(auto head, co_await read_release(states, request.cluster_id, request.namespace_,
                                                  request.name));
    VELOR_CO_TRY(auto source, co_await choose_upgrade_source(states, head, request.target));
    // A repository source installs repo/chart at a pinned version, while the stored source points
    // at {work}/chart, which the chart writer fills.
    std::vector<std::string> args{"upgrade", request.name};
    if (source.repo) {
        args.push_back(*source.repo + "/" + source.chart);
        args.emplace_back("--version");
        args.push_back(source.version);
    } else {
        args.emplace_back("{work}/chart");
    }
    // --reset-values makes the given values the whole set, instead of merging them over the values
    // stored with the release.
    args.insert(args.end(), {"--namespace", request.namespace_, "--values", "{work}/values.yaml",
                             "--reset-values"});
    args = with_timeout(std::move(args));
    if (request.dry_run)
        args.emplace_back("--dry-run=server");
    ReleaseChange change{
        "helm-upgrade",
        request.cluster_id,
        request.namespace_,
        request.name,
        json{{"values", request.values}, {"from", head.revision}, {"version", source.version}},
        request.dry_run,
        std::move(request.confirmation),
        {}};
    change.run.args = std::move(args);
    change.run.values = std::move(request.values);
    // Only the stored-chart path hands the release's chart and its writer to the run; a repository
    // upgrade leaves both unset.
    if (!source.repo) {
        change.run.chart = std::move(head.chart);
        change.run.write_chart = kube::write_release_chart;
    }
    co_return co_await run_release_change(states, std::move(change));
}

awaitable<Result<kube::HelmChangeResult>> run_helm_uninstall(const HelmChangeStates& states,
                                                             HelmReleaseRef release) {
    VELOR_CO_CHECK(kube::check_release_namespace(release.namespace_));
    VELOR_CO_CHECK(kube::check_release_name(release.name));
    VELOR_CO_TRY(auto head, co_await read_release(states, release.cluster_id, release.namespace_,
                                                  release.name));
    // Uninstall is never a dry run, so it always goes through the audit check and the guard with
    // confirmation.
    ReleaseChange change{"helm-uninstall",
                         release.cluster_id,
                         release.namespace_,
                         release.name,
                         json{{"uninstall", head.revision}},
                         false,
                         std::move(release.confirmation),
                         {}};
    change.run.args = with_timeout({"uninstall", release.name, "--namespace", release.namespace_});
    co_return co_await run_release_change(states, std::move(change));
}

awaitable<Result<kube::HelmChangeResult>> run_helm_rollback(const HelmChangeStates& states,
                                                            HelmReleaseRef release,
                                                            std::uint32_t revision, bool dry_run) {
    VELOR_CO_CHECK(kube::check_release_namespace(release.namespace_));
    VELOR_CO_CHECK(kube::check_release_name(release.name));
    VELOR_CO_TRY(auto head, co_await read_release(states, release.cluster_id, release.namespace_,
                                                  release.name));
    // Only a kept revision other than the current one is accepted. For example, with revisions
    // {1,2,3} and current 3, revision 2 passes, while 3 and 5 are refused before any Helm run.
    if (revision == head.revision ||
        std::find(head.revisions.begin(), head.revisions.end(), revision) == head.revisions.end())
        co_return AppError::make(ErrorCode::invalid_input,
                                 "Revision " + std::to_string(revision) +
                                     " cannot be rolled back to: it is the current one or no "
                                     "longer kept.");
    ReleaseChange change{"helm-rollback",
                         release.cluster_id,
                         release.namespace_,
                         release.name,
                         json{{"revision", revision}},
                         dry_run,
                         std::move(release.confirmation),
                         {}};
    change.run.args = with_timeout(
        {"rollback", release.name, std::to_string(revision), "--namespace", release.namespace_});
    // Rollback adds a plain --dry-run, after the timeout arguments, unlike the server-side flag
    // used by install and upgrade.
    if (dry_run)
        change.run.args.emplace_back("--dry-run");
    co_return co_await run_release_change(states, std::move(change));
}

} // namespace velor
