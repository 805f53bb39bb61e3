/*
 * Turns a user's manifest into one create or server-side apply request and records the change in
 * the audit log. create_or_apply_manifest first runs prepare_manifest, then asks the cluster
 * guard. A dry run sends the request at once and writes no audit entry. A real change requires a
 * writable audit log before anything is sent, and its outcome, whether a guard refusal or the
 * cluster's answer, is recorded together with the hash of the prepared body. Every answer from the
 * cluster passes through sanitized_answer before it reaches the caller.
 */
#include "kube/mutate.hpp"

#include <fmt/format.h>

#include "audit/steps.hpp"
#include "clusters/audit.hpp"
#include "clusters/guard.hpp"
#include "commands/args.hpp"
#include "common/json_write.hpp"
#include "kube/sanitize.hpp"

namespace velor::kube {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

constexpr std::string_view log_target = "velor_lib::commands::mutate";

AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

// Core kinds have an empty group. So a core kind at v1 gives "v1", while group apps at v1 gives
// "apps/v1".
std::string expected_api_version(const WatchTarget& kind) {
    return kind.group.empty() ? kind.version : kind.group + "/" + kind.version;
}

// A missing or null field is filled with the expected text. Any other value, a non-string
// included, must equal it exactly, so a manifest cannot switch the target kind.
Status complete_type_field(json& manifest, const std::string& key, const std::string& expected,
                           const std::string& detail) {
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) {
        manifest[key] = expected;
        return ok_status();
    }
    if (!it->is_string() || it->get_ref<const std::string&>() != expected)
        return invalid("apiVersion and kind cannot be changed here.").with_detail(detail);
    return ok_status();
}

// Returns a pointer into manifest only when metadata is an object and the member is a string;
// otherwise it returns nullptr.
const json* string_at(const json& manifest, std::string_view key) {
    auto metadata = manifest.find("metadata");
    if (metadata == manifest.end() || !metadata->is_object())
        return nullptr;
    auto it = metadata->find(key);
    return it != metadata->end() && it->is_string() ? &*it : nullptr;
}

// The standard object metadata as a typed object reads it: maps of texts, lists of texts.
std::optional<std::string> metadata_type_error(const json& metadata) {
    if (!metadata.is_object())
        return "metadata: " + commands::invalid_type(metadata, "struct ObjectMeta");
    // A null value counts as absent for every checked key. Only a present value of the wrong type
    // is reported, and only the first error found is returned.
    for (std::string_view key : {"name", "namespace", "generateName", "uid", "resourceVersion"}) {
        auto it = metadata.find(key);
        if (it != metadata.end() && !it->is_null() && !it->is_string())
            return fmt::format("metadata.{}: {}", key, commands::invalid_type(*it, "a string"));
    }
    for (std::string_view key : {"labels", "annotations"}) {
        auto it = metadata.find(key);
        if (it == metadata.end() || it->is_null())
            continue;
        if (!it->is_object())
            return fmt::format("metadata.{}: {}", key, commands::invalid_type(*it, "a map"));
        // Every label and annotation value must be a string. The message names the entry, for
        // example metadata.labels.tier.
        for (const auto& [entry, value] : it->items())
            if (!value.is_string())
                return fmt::format("metadata.{}.{}: {}", key, entry,
                                   commands::invalid_type(value, "a string"));
    }
    if (auto it = metadata.find("finalizers"); it != metadata.end() && !it->is_null()) {
        if (!it->is_array())
            return "metadata.finalizers: " + commands::invalid_type(*it, "a sequence");
        for (const auto& value : *it)
            if (!value.is_string())
                return "metadata.finalizers: " + commands::invalid_type(value, "a string");
    }
    return std::nullopt;
}

// Cluster failures go through map_change_error. A successful answer that sanitize_object rejects
// becomes an internal error.
awaitable<Result<json>> sanitized_answer(KubeResult<json> answer) {
    if (!answer.ok())
        co_return map_change_error(answer.error());
    auto sanitized = sanitize_object(std::move(answer).value(), false);
    if (!sanitized)
        co_return AppError::make(ErrorCode::internal,
                                 "The cluster returned an object without uid.");
    co_return std::move(sanitized->object);
}

awaitable<Result<json>> create_object(const KubeClient& client, const WatchTarget& kind,
                                      const std::string& name,
                                      const std::optional<std::string>& namespace_,
                                      const json& body, bool dry_run) {
    // body.value substitutes an empty object when metadata is absent.
    if (auto error = metadata_type_error(body.value("metadata", json::object())))
        co_return invalid("The YAML is not a valid object.").with_detail(*error);
    KubeRequest request;
    request.method = "POST";
    // Create posts to the collection path, and the object's name travels in the body. An absent
    // namespace is passed as an empty string.
    request.path = resource_path(kind.group, kind.version, kind.plural, namespace_.value_or(""));
    request.query.emplace_back("fieldManager", "velor");
    if (dry_run)
        request.query.emplace_back("dryRun", "All");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = common::write_compact(body);
    auto answer = co_await client.request_json(std::move(request));
    // An AlreadyExists rejection becomes an invalid-input error that carries the server's message
    // and a hint. Every other result, success included, goes to sanitized_answer.
    if (!answer.ok() && answer.error().status && answer.error().status->reason == "AlreadyExists")
        co_return invalid(fmt::format("{} {} already exists.", kind.kind, name))
            .with_detail(answer.error().status->message)
            .with_hint("Pick another name, or open the existing object and use Edit YAML.");
    co_return co_await sanitized_answer(std::move(answer));
}

} // namespace

// Only empty string values are refused. A missing or non-object data, non-string values and keys
// with non-empty text all pass.
Status check_secret_apply(const json& manifest) {
    auto data = manifest.find("data");
    if (data == manifest.end() || !data->is_object())
        return ok_status();
    for (const auto& value : *data)
        if (value.is_string() && value.get_ref<const std::string&>().empty())
            return invalid("Secret values are hidden in Velor; applying them would erase them.")
                .with_hint("Remove the keys you do not change from data, or reveal and edit them "
                           "one by one.");
    return ok_status();
}

// The manifest is taken by value and returned completed. Each refusal returns at once, so errors
// come in this order: apiVersion, kind, name, namespace, Secret data.
Result<json> prepare_manifest(json manifest, const WatchTarget& kind) {
    if (!manifest.is_object())
        return invalid("The YAML must describe one object.");
    auto expected = expected_api_version(kind);
    auto detail = "expected " + expected + " " + kind.kind;
    VELOR_CHECK(complete_type_field(manifest, "apiVersion", expected, detail));
    VELOR_CHECK(complete_type_field(manifest, "kind", kind.kind, detail));
    const json* name = string_at(manifest, "name");
    if (!name)
        return invalid("metadata.name is missing.");
    VELOR_CHECK(validate_object_name(name->get_ref<const std::string&>()));
    const json* namespace_ = string_at(manifest, "namespace");
    // A namespace must be present exactly when the kind is namespaced. A present one is checked by
    // validate_namespaces as a one-element list.
    if (namespace_ && kind.namespaced) {
        const std::vector<std::string> one{namespace_->get<std::string>()};
        VELOR_CHECK(validate_namespaces(one));
    } else if (namespace_) {
        return invalid("This kind is not namespaced; remove metadata.namespace.");
    } else if (kind.namespaced) {
        return invalid("metadata.namespace is missing.");
    }
    // Only the core Secret kind, with an empty group, gets the hidden-value check.
    if (kind.group.empty() && kind.kind == "Secret")
        VELOR_CHECK(check_secret_apply(manifest));
    // metadata exists at this point, since string_at has already found metadata.name in it.
    if (auto metadata = manifest.find("metadata"); metadata->is_object())
        metadata->erase("managedFields");
    manifest.erase("status");
    return manifest;
}

awaitable<Result<json>> create_or_apply_object(const KubeClient& client, const WatchTarget& kind,
                                               const std::string& name,
                                               const std::optional<std::string>& namespace_,
                                               const json& body, bool create, bool dry_run,
                                               bool force) {
    // create takes no force. Apply targets the object's own path, including its name, and passes
    // force and dry_run through ApplyOptions.
    if (create)
        co_return co_await create_object(client, kind, name, namespace_, body, dry_run);
    auto path = resource_path(kind.group, kind.version, kind.plural, namespace_.value_or(""), name);
    auto answer = co_await client.apply(std::move(path), common::write_compact(body),
                                        ApplyOptions{force, dry_run});
    co_return co_await sanitized_answer(std::move(answer));
}

awaitable<Result<json>> create_or_apply_manifest(const KubeClient& client, json manifest,
                                                 const clusters::ClusterRecord& cluster,
                                                 const WatchTarget& kind,
                                                 const ManifestOptions& options,
                                                 ChangeAudit audit) {
    VELOR_CO_TRY(auto body, prepare_manifest(std::move(manifest), kind));
    // prepare_manifest has already required metadata.name to be a string.
    std::string name = body["metadata"]["name"];
    std::optional<std::string> namespace_;
    if (const json* ns = string_at(body, "namespace"))
        namespace_ = ns->get<std::string>();
    // Force is meaningful only for apply, so a create neither sends it nor records it in the audit
    // entry.
    bool force = options.create ? false : options.force;
    // The guard is evaluated before the branch. For a dry run a refusal returns at once. For a
    // real change a refusal becomes the audited outcome instead of returning early.
    auto guard = clusters::guard_cluster_change(cluster, options.dry_run, options.confirmation);
    if (options.dry_run) {
        VELOR_CO_CHECK(std::move(guard));
        // The preview of a forced apply is forced too, or it reports the very conflicts that
        // the change itself takes over.
        co_return co_await create_or_apply_object(client, kind, name, namespace_, body,
                                                  options.create, true, force);
    }
    // The audit log must be writable before the request is sent, so no change reaches the cluster
    // without a record. If this check fails, the call returns with no audit entry.
    VELOR_CO_CHECK(co_await audit::ensure_audit_writable(audit.log, audit.pool));
    Result<json> outcome = json();
    if (!guard.ok())
        outcome = std::move(guard).error();
    else
        outcome = co_await create_or_apply_object(client, kind, name, namespace_, body,
                                                  options.create, false, force);
    // options.action, when given, replaces the default of "create" or "apply".
    std::string action = options.action.value_or(options.create ? "create" : "apply");
    // The entry hashes the prepared body, not the raw manifest. It records the outcome code
    // whether the change succeeded, failed or was refused by the guard.
    auto entry = audit::new_object_audit_entry(
        clusters::audit_cluster_of(cluster), action,
        {kind.group, kind.version, kind.kind, name, audit::optional_view(namespace_)}, force,
        audit::change_hash(body), audit::outcome_code(outcome));
    co_await audit::record_change_entry(audit.log, std::move(entry), audit.pool, log_target);
    co_return outcome;
}

} // namespace velor::kube
