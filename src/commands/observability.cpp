// Command bodies of the observability stacks: the plan (rights, storage classes, values,
// estimate, images, script), the status of the installed stacks, the install and the removal
// through the Helm runner (guarded and audited as Helm-release changes), and the progress of a
// stack's pods.
#include <algorithm>

#include <boost/asio/awaitable.hpp>

#include "audit/change_hash.hpp"
#include "audit/cluster_entries.hpp"
#include "audit/steps.hpp"
#include "account.hpp"
#include "audit_log.hpp"
#include "clusters/audit.hpp"
#include "clusters/guard.hpp"
#include "clusters/registry.hpp"
#include "commands/cluster_calls.hpp"
#include "commands/register.hpp"
#include "common/json_write.hpp"
#include "kube/helm.hpp"
#include "kube/helm_cli.hpp"
#include "kube/describe_text.hpp"
#include "kube/metrics.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kubeconfig/model.hpp"
#include "kubeconfig/store.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "monitoring/discovery.hpp"
#include "monitoring/state.hpp"
#include "observability/cost.hpp"
#include "observability/install.hpp"
#include "observability/progress.hpp"
#include "observability/rights.hpp"
#include "observability/sample.hpp"
#include "commands/observability_central.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace velor::observability;

constexpr std::string_view observability_log_target = "velor_lib::commands::observability";

Stack stack_arg(CallContext& context) {
    // Any word other than "logs", including a misspelled one, selects the metrics stack.
    return context.word("stack") == "logs" ? Stack::logs : Stack::metrics;
}

// ---- plan ---------------------------------------------------------------------------------

struct StorageClasses {
    // Names of all storage classes, in list order. Entries without a string name are skipped.
    std::vector<std::string> names;
    // The first class whose default annotation is the string "true". It stays empty when there is
    // none.
    std::optional<std::string> default_class;
};

// A failed or malformed list gives empty results instead of an error, so the plan is still built
// without storage classes.
awaitable<StorageClasses> list_storage_classes(const kube::KubeClient& client) {
    StorageClasses out;
    auto listed = co_await client.get("/apis/storage.k8s.io/v1/storageclasses");
    if (!listed.ok() || !listed->is_object() || !listed->contains("items") ||
        !(*listed)["items"].is_array())
        co_return out;
    // Once a default-annotated class has been seen, later ones are ignored. With "a" and then "b"
    // both annotated, "a" is the default.
    bool decided = false;
    for (const auto& item : (*listed)["items"]) {
        const json* metadata = item.is_object() && item.contains("metadata") ? &item["metadata"] : nullptr;
        std::optional<std::string> name;
        if (metadata && metadata->is_object() && metadata->contains("name") &&
            (*metadata)["name"].is_string())
            name = (*metadata)["name"].get<std::string>();
        if (name)
            out.names.push_back(*name);
        if (decided || !metadata || !metadata->is_object() || !metadata->contains("annotations"))
            continue;
        const auto& annotations = (*metadata)["annotations"];
        if (annotations.is_object()) {
            auto it = annotations.find("storageclass.kubernetes.io/is-default-class");
            if (it != annotations.end() && it->is_string() && *it == "true") {
                // If the default-annotated item has no string name, name is empty. The default
                // then stays empty, yet decided still blocks every later class.
                out.default_class = name;
                decided = true;
            }
        }
    }
    co_return out;
}

// Choices are validated before any cluster work. The cluster record is loaded on the blocking
// pool. The size sample uses the "measure" argument, and its connected client is reused for the
// rights check and the storage-class list.
awaitable<BodyResult> observability_plan(CallContext& context) {
    const auto& choices = context.record<SetupChoices>("choices");
    VELOR_CO_CHECK(validate_setup_choices(choices));
    const auto& id = context.text("id");
    auto& registry = context.state<clusters::ClusterRegistry>();
    VELOR_CO_TRY(auto cluster, co_await context.blocking([&] {
                     return clusters::get_cluster(registry, id);
                 }));
    VELOR_CO_TRY(auto sample,
                 co_await sample_cluster_size(context.state<kube::ClusterRuntime>(), registry,
                                              context.state<kubeconfig::KubeconfigStore>(), id,
                                              context.u32("measure"),
                                              runtime::system_clock()));
    const auto& client = sample.connected.client;
    // A failed rights check ends the plan. Rights that are merely denied come back as entries with
    // allowed false.
    VELOR_CO_TRY(auto rights, co_await check_install_rights(client, choices.stack));
    auto classes = co_await list_storage_classes(client);
    ordered_json plan;
    plan["nodes"] = sample.size.nodes;
    plan["pods"] = sample.size.pods;
    plan["cost"] = cost_json(estimate_cost(choices.stack, choices, sample.size));
    ordered_json images = ordered_json::array();
    // Each image is listed twice: as its source and as the name it is pulled from under the chosen
    // registry.
    for (const auto& image : stack_images(choices.stack, choices.alertmanager)) {
        ordered_json item;
        item["source"] = image;
        item["pulledFrom"] = mirror_image(image, choices.registry);
        images.push_back(std::move(item));
    }
    plan["images"] = std::move(images);
    ordered_json rights_json = ordered_json::array();
    for (const auto& right : rights) {
        ordered_json item;
        item["what"] = right.what;
        item["allowed"] = right.allowed;
        rights_json.push_back(std::move(item));
    }
    plan["rights"] = std::move(rights_json);
    ordered_json values = ordered_json::array();
    for (const auto& release : stack_releases(choices.stack)) {
        ordered_json item;
        item["release"] = release.name;
        item["chart"] = release.chart;
        item["version"] = release.version;
        // Each release's values YAML is built from the choices, the sampled size and the cluster
        // name. The same inputs are used at install.
        item["yaml"] = release_values(release, choices, sample.size, cluster.name);
        values.push_back(std::move(item));
    }
    plan["values"] = std::move(values);
    plan["commands"] = install_script(choices.stack, choices);
    plan["storageClasses"] = classes.names;
    plan["defaultStorageClass"] =
        classes.default_class ? ordered_json(*classes.default_class) : ordered_json(nullptr);
    co_return BodyOutput::raw(common::write_compact(plan));
}

// ---- status -------------------------------------------------------------------------------

std::uint32_t clamp32(std::size_t n) {
    // Saturates at 4294967295, so very large counts fit the 32-bit fields instead of wrapping.
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
}

ordered_json finite_or_null(double value) {
    // NaN and infinity cannot be written as JSON numbers, so they become null.
    return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
}

// A pod counts as ready only if a condition has type "Ready" and status "True". Any missing or
// mistyped field means not ready.
bool pod_ready(const json& pod) {
    if (!pod.is_object() || !pod.contains("status") || !pod["status"].is_object())
        return false;
    const auto& status = pod["status"];
    if (!status.contains("conditions") || !status["conditions"].is_array())
        return false;
    for (const auto& c : status["conditions"])
        if (c.is_object() && c.value("type", json()) == "Ready" && c.value("status", json()) == "True")
            return true;
    return false;
}

// Returns an empty optional when none of the stack's catalogue releases is installed in its
// namespace. Errors while listing releases, pods or claims fail the call. A usage error gives null
// CPU and memory, and a setup read error gives null choices.
awaitable<Result<std::optional<ordered_json>>> stack_status(const kube::KubeClient& client,
                                                           Stack stack) {
    const std::string ns(stack_namespace(stack));
    const auto catalogue = stack_releases(stack);
    std::vector<std::string> namespaces{ns};
    VELOR_CO_TRY(auto releases, co_await kube::list_helm_releases(client, namespaces));
    // Releases in the namespace that are not in the catalogue are dropped, so unrelated Helm
    // releases do not affect the status.
    std::erase_if(releases, [&](const kube::ReleaseSummary& r) {
        return std::none_of(catalogue.begin(), catalogue.end(),
                            [&](const StackRelease& c) { return c.name == r.name; });
    });
    if (releases.empty())
        co_return std::optional<ordered_json>{};
    VELOR_CO_TRY(auto pods, kube::classify(co_await client.get(
                                kube::resource_path("", "v1", "pods", ns))));
    VELOR_CO_TRY(auto claims, kube::classify(co_await client.get(
                                  kube::resource_path("", "v1", "persistentvolumeclaims", ns))));
    std::size_t pod_count = 0;
    std::size_t ready = 0;
    if (pods.is_object() && pods.contains("items") && pods["items"].is_array())
        for (const auto& pod : pods["items"]) {
            ++pod_count;
            ready += pod_ready(pod) ? 1 : 0;
        }
    // Disk is the sum of requested storage over the stack's claims. Claims without a parseable
    // string quantity add nothing.
    double disk = 0;
    if (claims.is_object() && claims.contains("items") && claims["items"].is_array())
        for (const auto& claim : claims["items"]) {
            const json* storage = nullptr;
            if (claim.is_object() && claim.contains("spec") && claim["spec"].is_object()) {
                const auto& spec = claim["spec"];
                if (spec.contains("resources") && spec["resources"].is_object() &&
                    spec["resources"].contains("requests") &&
                    spec["resources"]["requests"].is_object() &&
                    spec["resources"]["requests"].contains("storage"))
                    storage = &spec["resources"]["requests"]["storage"];
            }
            if (storage && storage->is_string())
                if (auto bytes = kube::parse_quantity(storage->get<std::string>()))
                    disk += *bytes;
        }
    auto usage = co_await kube::list_usage(client, namespaces);
    ordered_json entry;
    entry["stack"] = stack_word(stack);
    entry["namespace"] = ns;
    ordered_json release_texts = ordered_json::array();
    // Healthy needs every catalogue release to be present and every one of them to be "deployed".
    // With a catalogue of two and only one deployed, it is false.
    bool healthy = releases.size() == catalogue.size();
    for (const auto& r : releases) {
        // Each release is shown as "name chart-version status", joined by single spaces.
        release_texts.push_back(r.name + " " + r.chart_version + " " + r.status);
        healthy = healthy && r.status == "deployed";
    }
    entry["releases"] = std::move(release_texts);
    entry["healthy"] = healthy;
    entry["pods"] = clamp32(pod_count);
    entry["podsReady"] = clamp32(ready);
    // Usage totals are reported only when the usage read succeeded and metrics are available.
    // Otherwise both fields are null, not zero.
    if (usage.ok() && usage->available) {
        double cpu = 0;
        double memory = 0;
        for (const auto& u : usage->pods) {
            cpu += u.cpu_millis;
            memory += u.memory_bytes;
        }
        entry["cpuMillis"] = finite_or_null(cpu);
        entry["memoryBytes"] = finite_or_null(memory);
    } else {
        entry["cpuMillis"] = nullptr;
        entry["memoryBytes"] = nullptr;
    }
    entry["diskBytes"] = finite_or_null(disk);
    auto setup = co_await read_installed_setup(client, stack);
    entry["choices"] = setup.ok() && *setup ? setup_choices_json(**setup) : ordered_json(nullptr);
    co_return std::optional<ordered_json>(std::move(entry));
}

awaitable<BodyResult> observability_status(CallContext& context) {
    // A stack counts as present when central stores name it; otherwise the cluster itself is
    // searched. A failed Prometheus discovery counts as no metrics.
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    const auto& id = context.text("id");
    VELOR_CO_TRY(auto stores, co_await central_stores_of(context, id));
    bool has_logs = stores.logs.has_value();
    if (!has_logs)
        has_logs = co_await logs_found_in_cluster(context, connected, id);
    bool has_metrics = stores.metrics.has_value();
    if (!has_metrics) {
        auto found = co_await monitoring::discover_prometheus(
            context.state<monitoring::Monitoring>(), connected.client, id, true);
        has_metrics = found.ok() && !found->empty();
    }
    ordered_json out;
    out["hasLogs"] = has_logs;
    out["hasMetrics"] = has_metrics;
    ordered_json installed = ordered_json::array();
    const std::vector<Stack> stacks{Stack::logs, Stack::metrics};
    // Logs are checked before metrics. An error from either fails the whole status, with nothing
    // partial returned.
    for (Stack stack : stacks) {
        VELOR_CO_TRY(auto entry, co_await stack_status(connected.client, stack));
        if (entry)
            installed.push_back(std::move(*entry));
    }
    out["installed"] = std::move(installed);
    co_return BodyOutput::raw(common::write_compact(out));
}

// ---- install and removal --------------------------------------------------------------------

// Overwrites the kubeconfig text with zeros on every way out.
struct WipedText {
    // Copying is deleted so each text has a single owner. Its destructor wipes the text even when
    // a VELOR_CO_TRY returns early.
    std::string text;
    WipedText() = default;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { kubeconfig::wipe(text); }
};

// Writes one Helm-release audit entry for a namespace or release step. The change JSON is reduced
// to a hash, and the error code is set only on failure.
awaitable<void> audit_helm(CallContext& context, const clusters::ClusterRecord& cluster,
                           std::string_view action, std::string_view ns, std::string_view name,
                           const json& change, std::optional<ErrorCode> error) {
    co_await audit::record_change_entry(
        context.state<AuditLog>(),
        audit::new_helm_audit_entry(clusters::audit_cluster_of(cluster), action, ns, name,
                                    audit::change_hash(change), error),
        context.runtime().blocking_pool(), observability_log_target);
}

// The lines before NOTES:, trimmed.
std::string install_output(const std::string& out) {
    // Each line has a trailing CR dropped. Lines are joined with LF until one starts with
    // "NOTES:", and the result is then trimmed. For example, "a\r\nb\nNOTES:\nc" gives "a\nb", and
    // an empty output gives an empty text.
    std::string kept;
    std::size_t start = 0;
    // Using <= lets a last line with no newline, or the empty piece after a final newline, be read
    // once before the loop stops.
    while (start <= out.size()) {
        auto end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("NOTES:"))
            break;
        // A newline is added before every line except the first, so kept never starts with one.
        if (start > 0)
            kept.push_back('\n');
        kept += line;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    auto first = kept.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    auto last = kept.find_last_not_of(" \t\r\n");
    return kept.substr(first, last - first + 1);
}

std::string trimmed(const std::string& text) {
    // Uses the same whitespace set as install_output. A text made only of whitespace becomes
    // empty.
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Shared gate for install and removal. It loads the cluster, applies the change guard with the
// optional confirmation, and then requires a writable audit log, all before anything on the
// cluster is touched.
awaitable<Result<clusters::ClusterRecord>> guarded_cluster(CallContext& context) {
    const auto& id = context.text("id");
    auto& registry = context.state<clusters::ClusterRegistry>();
    VELOR_CO_TRY(auto cluster, co_await context.blocking([&] {
                     return clusters::get_cluster(registry, id);
                 }));
    auto confirmation = context.optional_text("confirmation");
    VELOR_CO_CHECK(clusters::guard_cluster_change(
        cluster, false,
        confirmation ? std::optional<std::string_view>(*confirmation) : std::nullopt));
    VELOR_CO_CHECK(co_await audit::ensure_audit_writable(context.state<AuditLog>(),
                                                         context.runtime().blocking_pool()));
    co_return cluster;
}

awaitable<Result<std::string>> rendered_kubeconfig(CallContext& context) {
    // Renders the cluster's kubeconfig text on the blocking pool. Both Helm commands pass it to
    // each Helm run.
    auto& registry = context.state<clusters::ClusterRegistry>();
    auto& store = context.state<kubeconfig::KubeconfigStore>();
    const auto& id = context.text("id");
    co_return co_await context.blocking(
        [&] { return kubeconfig::render_cluster_kubeconfig(registry, store, id); });
}

awaitable<BodyResult> observability_install(CallContext& context) {
    const auto& choices = context.record<SetupChoices>("choices");
    VELOR_CO_CHECK(validate_setup_choices(choices));
    auto rate = context.optional_f64("logBytesPerSec");
    // The rate must lie in [0, 1e10). A NaN fails both comparisons, so it is refused too.
    if (rate && !(*rate >= 0 && *rate < 1e10))
        co_return AppError::make(ErrorCode::invalid_input, "Not a log rate.");
    // The guard and audit checks run before the sign-in check, and the sample is taken with a
    // measure of 0.
    VELOR_CO_TRY(auto cluster, co_await guarded_cluster(context));
    VELOR_CO_CHECK(account::require_signed_in());
    const auto& id = context.text("id");
    VELOR_CO_TRY(auto sample,
                 co_await sample_cluster_size(context.state<kube::ClusterRuntime>(),
                                              context.state<clusters::ClusterRegistry>(),
                                              context.state<kubeconfig::KubeconfigStore>(), id, 0,
                                              runtime::system_clock()));
    // The log rate is stored into the sampled size before release_values reads it for each
    // release.
    sample.size.log_bytes_per_sec = rate;
    const auto& client = sample.connected.client;
    const std::string ns(stack_namespace(choices.stack));
    VELOR_CO_TRY(auto installed, co_await read_installed_setup(client, choices.stack));
    // An existing install's storage is compared with the new choices, and a different storage is
    // refused before any change is made.
    if (installed && !same_storage(installed->storage, choices.storage))
        co_return AppError::make(ErrorCode::invalid_input,
                                 "The storage of an installed stack cannot change.")
            .with_hint("Keep the disk (or S3) of the last install, or remove the stack with its "
                       "disks first.");
    auto prepared = co_await prepare_stack_namespace(client, ns);
    // The namespace step is audited only if it failed or actually changed something. An unchanged
    // namespace leaves no entry.
    if (!prepared.ok() || *prepared != NamespaceOutcome::unchanged) {
        json change{{"namespace", ns}};
        co_await audit_helm(context, cluster, "observability-namespace", ns, ns, change,
                            audit::outcome_code(prepared));
    }
    if (!prepared.ok())
        co_return std::move(prepared).error();
    WipedText kubeconfig;
    VELOR_CO_TRY(kubeconfig.text, co_await rendered_kubeconfig(context));
    std::vector<std::string> lines;
    // Releases are installed in catalogue order, and each run is audited whatever its outcome. If
    // one fails, the error is returned at once, and releases installed before it are left as they
    // are.
    for (const auto& release : stack_releases(choices.stack)) {
        auto values = release_values(release, choices, sample.size, cluster.name);
        json change{{"release", release.name}, {"version", release.version}, {"values", values}};
        kube::HelmRun run;
        // The values file, repository config and repository cache all name paths under the same
        // {work} placeholder. The values text itself travels in run.values.
        run.args = helm_install_args(release, choices, "{work}/values.yaml");
        run.args.emplace_back("--repository-config");
        run.args.emplace_back("{work}/repositories.yaml");
        run.args.emplace_back("--repository-cache");
        run.args.emplace_back("{work}/cache");
        run.kubeconfig = kubeconfig.text;
        run.values = values;
        auto output = co_await kube::run_helm(context.state<kube::HelmCli>(),
                                              context.runtime().blocking_pool(), std::move(run));
        co_await audit_helm(context, cluster, "observability-install", ns, release.name, change,
                            audit::outcome_code(output));
        if (!output.ok()) {
            // The cached log state is forgotten on both the failure path and the success path, so
            // later calls read the cluster afresh.
            forget_cluster_log_state(context, id);
            co_return std::move(output).error();
        }
        lines.push_back(std::string(release.name) + ": " + install_output(*output));
    }
    // The setup annotation is written only after every release succeeded. Status and the next
    // install's storage check read it back.
    VELOR_CO_CHECK(co_await write_setup_annotation(client, ns, choices));
    forget_cluster_log_state(context, id);
    log::info(observability_log_target, "observability stack installed",
              {{"stack", std::string(stack_word(choices.stack))}});
    std::string text;
    // Lines are joined with LF, with no trailing newline, and returned as a JSON string.
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\n" : "") + lines[i];
    co_return BodyOutput(json(text));
}

awaitable<BodyResult> observability_remove(CallContext& context) {
    const Stack stack = stack_arg(context);
    const bool delete_data = context.boolean("deleteData");
    const auto& id = context.text("id");
    VELOR_CO_TRY(auto cluster, co_await guarded_cluster(context));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    const std::string ns(stack_namespace(stack));
    WipedText kubeconfig;
    VELOR_CO_TRY(kubeconfig.text, co_await rendered_kubeconfig(context));
    std::vector<std::string> lines;
    auto releases = stack_releases(stack);
    // Releases are removed in the reverse of catalogue order. "--ignore-not-found" lets a release
    // that is already gone count as removed.
    std::reverse(releases.begin(), releases.end());
    for (const auto& release : releases) {
        json change{{"release", release.name}, {"remove", true}};
        kube::HelmRun run;
        run.args = {"uninstall", std::string(release.name), "--namespace", ns,
                    "--ignore-not-found", "--wait"};
        run.kubeconfig = kubeconfig.text;
        auto output = co_await kube::run_helm(context.state<kube::HelmCli>(),
                                              context.runtime().blocking_pool(), std::move(run));
        co_await audit_helm(context, cluster, "observability-remove", ns, release.name, change,
                            audit::outcome_code(output));
        if (!output.ok())
            co_return std::move(output).error();
        lines.push_back(std::string(release.name) + ": " + trimmed(*output));
    }
    // The namespace is deleted only when it exists and is recognised as managed. A missing or
    // unmanaged namespace is kept, and this step is still audited.
    if (delete_data) {
        json change{{"delete", true}, {"namespace", ns}};
        bool deleted = false;
        Status outcome;
        auto existing = co_await read_namespace(connected.client, ns);
        if (!existing.ok()) {
            outcome = std::move(existing).error();
        } else if (*existing && is_managed_namespace(**existing)) {
            auto removed = co_await connected.client.delete_object(
                kube::resource_path("", "v1", "namespaces", "", ns));
            if (!removed.ok())
                outcome = kube::classify_cluster_error(removed.error());
            else
                deleted = true;
        }
        co_await audit_helm(context, cluster, "observability-delete-data", ns, ns, change,
                            audit::outcome_code(outcome));
        // The data step is audited first, then its failure is returned, so the entry exists even
        // when the delete failed.
        VELOR_CO_CHECK(outcome);
        lines.push_back(deleted ? "namespace " + ns + " and its disks deleted"
                                : "namespace " + ns + " kept: Velor did not create it");
    }
    forget_cluster_log_state(context, id);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\n" : "") + lines[i];
    co_return BodyOutput(json(text));
}

// ---- progress -----------------------------------------------------------------------------

awaitable<BodyResult> observability_progress(CallContext& context) {
    // Pods are required, but events are optional. A failed events read becomes JSON null, so
    // progress can still be shown.
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    const std::string ns(stack_namespace(stack_arg(context)));
    VELOR_CO_TRY(auto pods, kube::classify(co_await connected.client.get(
                                kube::resource_path("", "v1", "pods", ns))));
    auto events = co_await connected.client.get(kube::resource_path("", "v1", "events", ns));
    co_return BodyOutput::raw(
        progress_json(pods, events.ok() ? std::move(events).value() : json()));
}

} // namespace

void register_observability_bodies(Dispatcher& dispatcher) {
    // Registers the reader used when a task calls context.record<SetupChoices>.
    dispatcher.register_record<SetupChoices>("SetupChoices", read_setup_choices);
    dispatcher.register_task("observability_plan", observability_plan);
    dispatcher.register_task("observability_status", observability_status);
    dispatcher.register_task("observability_install", observability_install);
    dispatcher.register_task("observability_remove", observability_remove);
    dispatcher.register_task("observability_progress", observability_progress);
}

} // namespace velor::commands
