// Command bodies of the Helm side: the release views read Helm's storage Secrets; install,
// upgrade, uninstall and rollback run the Helm executable after the checks, the change guard
// and the audit check, and record the outcome; the repository and chart commands need no
// cluster.
#include <boost/asio/awaitable.hpp>

#include "audit_log.hpp"
#include "clusters/registry.hpp"
#include "commands/cluster_calls.hpp"
#include "commands/register.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "helm_changes.hpp"
#include "helm_icons.hpp"
#include "helm_repos.hpp"
#include "host/text_files.hpp"
#include "kube/helm.hpp"
#include "kube/helm_cli.hpp"
#include "kube/runtime.hpp"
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

// What the release views show: Secret data in manifests masked and values redacted.
kube::RevisionValues masked(kube::RevisionValues values) {
    // Both value texts are redacted. The manifest goes through join_manifest_documents, the same
    // step helm_export applies when saving it.
    values.user_values = redact(values.user_values);
    values.all_values = redact(values.all_values);
    values.manifest = kube::join_manifest_documents(values.manifest);
    return values;
}

// ---- views -------------------------------------------------------------------------------

awaitable<BodyResult> helm_releases(CallContext& context) {
    const auto& namespaces = context.texts("namespaces");
    // Every namespace is validated before any connection is made.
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
    // The namespace and release name are checked before connecting, so bad input costs no request.
    VELOR_CO_CHECK(kube::check_release_namespace(namespace_));
    VELOR_CO_CHECK(kube::validate_object_name(name));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto details,
                 co_await kube::read_helm_release_history(connected.client, namespace_, name));
    // Values are masked before they are serialised, so the reply never carries the unredacted
    // text.
    details.values = masked(std::move(details.values));
    co_return BodyOutput::raw(common::write_compact(kube::details_json(details)));
}

awaitable<BodyResult> helm_revision(CallContext& context) {
    const auto& namespace_ = context.text("namespace");
    const auto& name = context.text("name");
    VELOR_CO_CHECK(kube::check_release_namespace(namespace_));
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
    VELOR_CO_CHECK(kube::check_release_namespace(namespace_));
    VELOR_CO_CHECK(kube::validate_object_name(name));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    kube::RevisionValues values;
    // With a revision given, that revision is read. Otherwise the history is read and its values
    // are used, with the revision copied from the release because the file name below needs it.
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
    // what selects the content. values and all-values are redacted, and anything else is refused
    // before a dialog opens.
    if (what == "values")
        content = redact(values.user_values);
    else if (what == "all-values")
        content = redact(values.all_values);
    else if (what == "manifest")
        content = kube::join_manifest_documents(values.manifest);
    else
        co_return AppError::make(ErrorCode::invalid_input,
                                 "Only values or the manifest can be saved.");
    // For example, name web, revision 3 and what values give web-r3-values, saved with the yaml
    // extension.
    auto file = name + "-r" + std::to_string(values.revision) + "-" + what;
    VELOR_CO_TRY(auto saved,
                 co_await host::save_text_file(context.shell(), context.runtime(), context.page(),
                                               std::move(file), "yaml", std::move(content)));
    // An empty save result replies null; otherwise the reply is the saved value.
    if (!saved)
        co_return BodyOutput(json(nullptr));
    co_return BodyOutput(json(*saved));
}

// ---- changes -----------------------------------------------------------------------------

// The install declares no cluster runtime (it reads no release); uninstall and rollback
// declare no chart index cache.
HelmChangeStates change_states(CallContext& context, bool reads_release, bool looks_up_charts) {
    // States that a command does not declare are passed as null. state<> throws logic_error for an
    // undeclared state, so these flags must match each command's declaration.
    return {reads_release ? &context.state<kube::ClusterRuntime>() : nullptr,
            context.state<clusters::ClusterRegistry>(),
            context.state<kubeconfig::KubeconfigStore>(),
            context.state<AuditLog>(),
            context.state<kube::HelmCli>(),
            looks_up_charts ? &context.state<HelmRepos>() : nullptr,
            context.runtime().blocking_pool()};
}

// An error passes through unchanged, and a success is written compact as raw text.
BodyResult change_reply(Result<kube::HelmChangeResult> result) {
    if (!result.ok())
        return std::move(result).error();
    return BodyOutput::raw(common::write_compact(kube::change_result_json(*result)));
}

// confirmation is optional and stays empty when the caller leaves it out.
HelmReleaseRef release_ref(CallContext& context) {
    return {context.text("id"), context.text("namespace"), context.text("name"),
            context.optional_text("confirmation")};
}

awaitable<BodyResult> helm_install(CallContext& context) {
    // The install reads no release, so change_states is told to skip the cluster runtime and to
    // include the chart cache.
    HelmInstallRequest request{context.text("id"),        context.text("namespace"),
                               context.text("name"),      context.text("repo"),
                               context.text("chart"),     context.text("version"),
                               context.text("values"),    context.boolean("createNamespace"),
                               context.boolean("dryRun"), context.optional_text("confirmation")};
    co_return change_reply(
        co_await run_helm_install(change_states(context, false, true), std::move(request)));
}

// The value must be an object in which repo and version are both strings. They are checked in that
// order and the first failure is returned. For example, {"repo":"x"} gives missing_field for
// version. Other keys are ignored.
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

awaitable<BodyResult> helm_upgrade(CallContext& context) {
    // The optional target is copied into the request, or left empty when it is absent.
    const auto* target = context.optional_record<HelmUpgradeTarget>("target");
    HelmUpgradeRequest request{context.text("id"),
                               context.text("namespace"),
                               context.text("name"),
                               context.text("values"),
                               target ? std::optional<HelmUpgradeTarget>(*target) : std::nullopt,
                               context.boolean("dryRun"),
                               context.optional_text("confirmation")};
    co_return change_reply(
        co_await run_helm_upgrade(change_states(context, true, true), std::move(request)));
}

awaitable<BodyResult> helm_uninstall(CallContext& context) {
    co_return change_reply(
        co_await run_helm_uninstall(change_states(context, true, false), release_ref(context)));
}

awaitable<BodyResult> helm_rollback(CallContext& context) {
    co_return change_reply(co_await run_helm_rollback(change_states(context, true, false),
                                                      release_ref(context), context.u32("revision"),
                                                      context.boolean("dryRun")));
}

// ---- repositories and charts ---------------------------------------------------------------

awaitable<BodyResult> helm_repo_list(CallContext& context) {
    // Listing the repositories runs on the blocking pool so that the coroutine's executor is not
    // held.
    VELOR_CO_TRY(auto listed, co_await context.blocking([] { return list_repo_summaries(); }));
    co_return BodyOutput::raw(common::write_compact(listed));
}

awaitable<BodyResult> helm_repo_add(CallContext& context) {
    const auto& add = context.record<HelmRepoAdd>("repo");
    // plan_repo_add builds the helm run on the blocking pool. The run's output is discarded, and
    // success alone produces a null reply.
    VELOR_CO_TRY(auto run, co_await context.blocking([&] { return plan_repo_add(add); }));
    VELOR_CO_TRY(auto output,
                 co_await kube::run_helm(context.state<kube::HelmCli>(),
                                         context.runtime().blocking_pool(), std::move(run)));
    (void)output;
    log::info(log_target, "helm repository added", {{"repo", add.name}});
    co_return BodyOutput(json(nullptr));
}

awaitable<BodyResult> helm_repo_remove(CallContext& context) {
    const auto& name = context.text("name");
    // Existence is checked first, so an unknown name gives repo_not_configured instead of an error
    // from helm itself.
    VELOR_CO_TRY(auto exists, co_await context.blocking([&] { return helm_repo_exists(name); }));
    if (!exists)
        co_return repo_not_configured();
    kube::HelmRun run;
    run.args = {"repo", "remove", name};
    VELOR_CO_TRY(auto output,
                 co_await kube::run_helm(context.state<kube::HelmCli>(),
                                         context.runtime().blocking_pool(), std::move(run)));
    (void)output;
    log::info(log_target, "helm repository removed", {{"repo", name}});
    co_return BodyOutput(json(nullptr));
}

awaitable<BodyResult> helm_charts(CallContext& context) {
    // force defaults to false when absent, while refresh must be given.
    auto force = context.optional_boolean("force").value_or(false);
    VELOR_CO_TRY(auto listed,
                 co_await list_charts(context.state<HelmRepos>(), context.runtime().blocking_pool(),
                                      context.boolean("refresh"), force));
    co_return BodyOutput::raw(common::write_compact(listed));
}

awaitable<BodyResult> helm_chart_versions(CallContext& context) {
    const auto& repo = context.text("repo");
    const auto& chart = context.text("chart");
    // Names that are empty or longer than 253 characters are refused before any lookup.
    if (chart.empty() || chart.size() > 253)
        co_return AppError::make(ErrorCode::invalid_input, "This is not a chart name.");
    // The lambda captures by reference. The referenced locals live in the coroutine frame, which
    // outlives the co_await.
    VELOR_CO_TRY(auto versions, co_await context.blocking([&] {
        return find_chart_versions(context.state<HelmRepos>(), repo, chart);
    }));
    co_return BodyOutput::raw(common::write_compact(chart_versions_json(versions)));
}

kube::HelmRun show_chart_run(CallContext& context, const char* what) {
    kube::HelmRun run;
    // For example, repo stable, chart web and version 1.2.0 give the arguments show readme
    // stable/web --version 1.2.0.
    run.args = {"show", what, context.text("repo") + "/" + context.text("chart"), "--version",
                context.text("version")};
    return run;
}

awaitable<BodyResult> helm_chart_info(CallContext& context) {
    const auto& repo = context.text("repo");
    const auto& chart = context.text("chart");
    const auto& version = context.text("version");
    // Both references are checked before the chart index is searched or helm runs.
    VELOR_CO_CHECK(check_chart_ref(chart, "chart name"));
    VELOR_CO_CHECK(check_chart_ref(version, "chart version"));
    VELOR_CO_TRY(auto entry, co_await context.blocking([&] {
        return find_chart_version(context.state<HelmRepos>(), repo, chart, version);
    }));
    // A failed README does not fail the command. It is replaced by an italic Markdown line
    // carrying the error message.
    auto readme =
        co_await kube::run_helm(context.state<kube::HelmCli>(), context.runtime().blocking_pool(),
                                show_chart_run(context, "readme"));
    auto text = readme.ok() ? std::move(readme).value()
                            : "_The README could not be loaded: " + readme.error().message() + "_";
    co_return BodyOutput::raw(common::write_compact(chart_info_json(entry, std::move(text))));
}

awaitable<BodyResult> helm_chart_values(CallContext& context) {
    VELOR_CO_CHECK(check_chart_ref(context.text("chart"), "chart name"));
    VELOR_CO_CHECK(check_chart_ref(context.text("version"), "chart version"));
    // The repository must be configured before helm show values runs, so a missing repository gets
    // its own error.
    VELOR_CO_TRY(auto exists,
                 co_await context.blocking([&] { return helm_repo_exists(context.text("repo")); }));
    if (!exists)
        co_return repo_not_configured();
    VELOR_CO_TRY(auto values, co_await kube::run_helm(context.state<kube::HelmCli>(),
                                                      context.runtime().blocking_pool(),
                                                      show_chart_run(context, "values")));
    // The values text from helm is returned as a JSON string.
    co_return BodyOutput(json(values));
}

awaitable<BodyResult> helm_chart_icon(CallContext& context) {
    VELOR_CO_TRY(auto icon, co_await load_chart_icon(context.state<HelmRepos>(),
                                                     context.runtime().blocking_pool(),
                                                     context.text("repo"), context.text("chart")));
    // A chart without an icon replies null.
    if (!icon)
        co_return BodyOutput(json(nullptr));
    co_return BodyOutput(json(*icon));
}

} // namespace

void register_helm_bodies(Dispatcher& dispatcher) {
    // These record readers let the repo and target arguments be read with record and
    // optional_record.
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
