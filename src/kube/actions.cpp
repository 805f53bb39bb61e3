/*
 * Turns object actions from the front end into Kubernetes API calls and reports their outcome.
 * read_object_action reads the JSON variant into an ObjectAction, and action_accepts_kind limits
 * each action to the resource kinds it applies to. run_object_action dispatches to one coroutine
 * per action; each sends merge patches, a DELETE, a Job POST or evictions through KubeClient, with
 * API errors passed through map_change_error. Each action returns an ActionResult of a message and
 * per-item outcomes, which write_action_result serializes, while serialize_object_action writes
 * the variant back in the form read_object_action accepts.
 */
#include "kube/actions.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"

namespace velor::kube {

namespace {

using boost::asio::awaitable;
using common::Failure;
using nlohmann::json;

// action_type_name and read_object_action index this by ActionType's numeric value, so its order
// must follow ActionType's enumerators exactly.
constexpr std::array<std::string_view, 11> type_names = {
    "scale", "restart", "rollback", "delete",  "cordon", "uncordon",
    "drain", "evict",   "trigger",  "suspend", "resume"};

constexpr std::string_view field_manager = "velor";

// Reads the variant's integer field; `required` false lets it be absent or null.
template <class T>
common::Outcome<std::optional<T>> integer_field(const json& value, std::string_view key,
                                                bool required) {
    auto it = value.find(key);
    // A required key that is present but null skips this branch and is left to json_integer, like
    // any other value.
    if (it == value.end() || (!required && it->is_null())) {
        if (required)
            return Failure{commands::missing_field(key)};
        return std::optional<T>();
    }
    auto number = common::json_integer<T>(*it);
    if (!number)
        return Failure{number.reason()};
    return std::optional<T>(*number);
}

bool is_core(const WatchTarget& kind, std::string_view plural) {
    return kind.group.empty() && kind.plural == plural;
}

bool is_apps(const WatchTarget& kind, std::initializer_list<std::string_view> plurals) {
    if (kind.group != "apps")
        return false;
    for (auto plural : plurals)
        if (kind.plural == plural)
            return true;
    return false;
}

const json& member_or_null(const json& object, std::string_view key) {
    static const json null_value;
    // Returns a reference to one static null, so lookups chain through absent or non-object
    // members, and a range-for over a null result runs zero times.
    if (!object.is_object())
        return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

Result<ActionResult> message_only(std::string message) {
    return ActionResult{std::move(message), {}};
}

// The field manager "velor" and nothing else: no dry run, no force, no field validation.
QueryParams change_params() {
    return {{"fieldManager", std::string(field_manager)}};
}

// Transport and API failures both pass through map_change_error, so the change actions report
// errors the same way.
awaitable<Result<json>> send_change(const KubeClient& client, KubeRequest request) {
    auto answer = co_await client.request_json(std::move(request));
    if (!answer.ok())
        co_return map_change_error(answer.error());
    co_return std::move(answer).value();
}

// One merge patch; on success the action's message.
awaitable<Result<ActionResult>> patch_then(const ObjectHandle& handle, const std::string& name,
                                           json patch, std::string message) {
    auto patched = co_await patch_object(handle, name, patch);
    if (!patched.ok())
        co_return std::move(patched).error();
    co_return message_only(std::move(message));
}

// spec_patch("replicas", 3) gives {"spec":{"replicas":3}}; as a merge patch it leaves all other
// spec members as they are.
json spec_patch(std::string_view key, json value) {
    return {{"spec", {{std::string(key), std::move(value)}}}};
}

// ---- workload actions ---------------------------------------------------------------------

awaitable<Result<ActionResult>> scale_object(const ObjectHandle& handle, const std::string& name,
                                             std::int32_t replicas) {
    co_return co_await patch_then(handle, name, spec_patch("replicas", replicas),
                                  fmt::format("Scaled {} to {}", name, replicas));
}

awaitable<Result<ActionResult>> restart_object(const ObjectHandle& handle,
                                               const std::string& name) {
    // The pod template gets the same annotation that kubectl's rollout restart sets; changing the
    // template makes the controller replace its pods. A restart_stamp that cannot be formatted
    // leaves an empty value.
    json patch = {{"spec",
                   {{"template",
                     {{"metadata",
                       {{"annotations",
                         {{"kubectl.kubernetes.io/restartedAt",
                           restart_stamp(common::UtcTime::now())}}}}}}}}}};
    co_return co_await patch_then(handle, name, std::move(patch),
                                  fmt::format("Restarting the pods of {}", name));
}

awaitable<Result<ActionResult>> delete_object(const ObjectHandle& handle, const std::string& name,
                                              std::optional<std::uint32_t> grace_seconds) {
    // With grace 30 the body is {"gracePeriodSeconds":30,"propagationPolicy":"Background"};
    // without one the grace key is left out and the server's default applies. Background
    // propagation removes the object at once and lets garbage collection remove its dependents
    // afterwards.
    common::OrderedObject options;
    if (grace_seconds)
        options.add("gracePeriodSeconds", *grace_seconds);
    options.add("propagationPolicy", "Background");
    KubeRequest request;
    request.method = "DELETE";
    request.path = handle.path(name);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = common::write_compact(options.value());
    // The answer body is not needed; only success or the mapped error matters.
    VELOR_CO_TRY(auto answer, co_await send_change(handle.client, std::move(request)));
    (void)answer;
    co_return message_only(fmt::format("Deleting {}", name));
}

bool owned_by(const json& object, const std::string& uid) {
    for (const auto& ref : member_or_null(member_or_null(object, "metadata"), "ownerReferences"))
        if (ref.is_object() && common::string_member(ref, "uid") == uid)
            return true;
    return false;
}

std::string annotation(const json& object, std::string_view key) {
    auto metadata = object.find("metadata");
    if (metadata == object.end() || !metadata->is_object())
        return {};
    auto annotations = metadata->find("annotations");
    if (annotations == metadata->end() || !annotations->is_object())
        return {};
    return common::string_member(*annotations, key);
}

awaitable<Result<ActionResult>>
rollback_deployment(const KubeClient& client, const ObjectHandle& handle, const std::string& name,
                    const std::optional<std::string>& namespace_, std::int64_t revision) {
    // ReplicaSets are listed per namespace, so a rollback without one stops here before any
    // request.
    if (!namespace_)
        co_return AppError::make(ErrorCode::invalid_input, "Namespace missing.");
    auto read = co_await client.get(handle.path(name));
    if (!read.ok())
        co_return map_change_error(read.error());
    const json& deployment = *read;
    std::string uid = common::string_member(member_or_null(deployment, "metadata"), "uid");
    json current = member_or_null(member_or_null(deployment, "spec"), "template");

    // All ReplicaSets of the namespace are fetched. The Deployment's own are picked out by the
    // ownerReferences uid, and the revision by the deployment.kubernetes.io/revision annotation,
    // compared as text: revision 3 matches "3".
    auto sets = co_await client.get(resource_path("apps", "v1", "replicasets", *namespace_));
    if (!sets.ok())
        co_return map_change_error(sets.error());
    const std::string wanted_revision = std::to_string(revision);
    const json* found = nullptr;
    for (const auto& set : member_or_null(*sets, "items")) {
        if (owned_by(set, uid) &&
            annotation(set, "deployment.kubernetes.io/revision") == wanted_revision) {
            found = &set;
            break;
        }
    }
    if (!found)
        co_return AppError::make(ErrorCode::not_found,
                                 fmt::format("Revision {} no longer exists.", revision))
            .with_hint("Kubernetes keeps only the last revisions (revisionHistoryLimit).");
    json wanted = member_or_null(member_or_null(*found, "spec"), "template");
    // A ReplicaSet's template carries the pod-template-hash label that the Deployment's template
    // lacks; left in, it would always differ from the current template and be patched onto the
    // Deployment.
    if (wanted.is_object() && wanted.contains("metadata") && wanted["metadata"].is_object()) {
        auto& metadata = wanted["metadata"];
        if (metadata.contains("labels") && metadata["labels"].is_object())
            metadata["labels"].erase("pod-template-hash");
    }
    // Only the members that differ are sent, so a rollback to the revision already running sends
    // no patch.
    auto difference = merge_patch_diff(current, wanted);
    if (!difference)
        co_return message_only(fmt::format("{} already runs revision {}", name, revision));
    co_return co_await patch_then(handle, name, spec_patch("template", std::move(*difference)),
                                  fmt::format("Rolling {} back to revision {}", name, revision));
}

// ---- node actions -------------------------------------------------------------------------

awaitable<Result<ActionResult>> cordon_node(const ObjectHandle& handle, const std::string& name) {
    // Setting spec.unschedulable to true keeps the scheduler from placing new pods on the node;
    // pods already running there stay.
    co_return co_await patch_then(
        handle, name, spec_patch("unschedulable", true),
        fmt::format("{} cordoned: no new pods are scheduled on it", name));
}

// The field is removed, not set to false.
awaitable<Result<ActionResult>> uncordon_node(const ObjectHandle& handle, const std::string& name) {
    // A JSON null in a merge patch deletes that member.
    co_return co_await patch_then(handle, name, spec_patch("unschedulable", nullptr),
                                  fmt::format("{} uncordoned", name));
}

std::string pod_item_name(const json& pod) {
    const auto& metadata = member_or_null(pod, "metadata");
    return common::string_member(metadata, "namespace") + "/" +
           common::string_member(metadata, "name");
}

std::optional<std::string> controller_kind(const json& pod) {
    for (const auto& ref : member_or_null(member_or_null(pod, "metadata"), "ownerReferences")) {
        // Only the reference with controller set to true counts; comparing against json(true) also
        // rejects a missing or non-boolean member.
        if (ref.is_object() && member_or_null(ref, "controller") == json(true))
            return common::string_member(ref, "kind");
    }
    return std::nullopt;
}

bool is_mirror_pod(const json& pod) {
    // Static pods are run by the kubelet from its own files; the API shows them as mirror pods
    // with this annotation, and evicting one would not stop it.
    const auto& annotations = member_or_null(member_or_null(pod, "metadata"), "annotations");
    return annotations.is_object() && annotations.contains("kubernetes.io/config.mirror");
}

awaitable<ActionItem> drain_pod(const KubeClient& client, const json& pod) {
    // Items start as ok, so kept and unmanaged pods count as handled; only a refused or failed
    // eviction sets ok to false.
    ActionItem item{pod_item_name(pod), true, {}};
    auto kind = controller_kind(pod);
    if (is_mirror_pod(pod)) {
        item.outcome = "static pod, kept";
    } else if (!kind) {
        item.outcome = "not managed by a controller, left running (delete it yourself)";
    } else if (*kind == "DaemonSet") {
        item.outcome = "DaemonSet pod, kept";
    } else {
        const auto& metadata = member_or_null(pod, "metadata");
        auto evicted = co_await client.evict(common::string_member(metadata, "namespace"),
                                             common::string_member(metadata, "name"));
        // The status is read only on failure: 404 means the pod is already gone and counts as
        // done, 429 means a PodDisruptionBudget refused the eviction.
        int status = evicted.ok() ? 0 : evicted.error().status_code();
        if (evicted.ok()) {
            item.outcome = "evicted";
        } else if (status == 404) {
            item.outcome = "already gone";
        } else if (status == 429) {
            item = {item.name, false, "blocked by a PodDisruptionBudget; try again later"};
        } else {
            // Any other failure uses the mapped error's message as the item's outcome.
            item = {item.name, false, map_change_error(evicted.error()).message()};
        }
    }
    co_return item;
}

awaitable<Result<ActionResult>> drain_node(const KubeClient& client, const ObjectHandle& handle,
                                           const std::string& name) {
    // Cordoning first keeps evicted pods from being scheduled back onto this node; if cordoning
    // fails, no pod is touched.
    auto cordoned = co_await cordon_node(handle, name);
    if (!cordoned.ok())
        co_return std::move(cordoned).error();
    QueryParams on_node;
    on_node.emplace_back("fieldSelector", "spec.nodeName=" + name);
    // No namespace is passed, and the field selector spec.nodeName=<node> narrows the list to the
    // pods on this node.
    auto pods = co_await client.get(resource_path("", "v1", "pods"), std::move(on_node));
    if (!pods.ok())
        co_return map_change_error(pods.error());
    ActionResult result;
    std::size_t failed = 0;
    // One after the other: each eviction is answered before the next is sent.
    for (const auto& pod : member_or_null(*pods, "items")) {
        auto item = co_await drain_pod(client, pod);
        failed += item.ok ? 0 : 1;
        result.items.push_back(std::move(item));
    }
    // With three pods of which one is refused, the message reads "<node> cordoned; 1 pod(s) could
    // not be evicted", and the items still list all three.
    if (failed > 0)
        result.message = fmt::format("{} cordoned; {} pod(s) could not be evicted", name, failed);
    else
        result.message = fmt::format("{} cordoned and drained", name);
    co_return result;
}

awaitable<Result<ActionResult>> evict_pod(const KubeClient& client, const std::string& name,
                                          const std::optional<std::string>& namespace_) {
    if (!namespace_)
        co_return AppError::make(ErrorCode::invalid_input, "A pod needs a namespace.");
    auto evicted = co_await client.evict(*namespace_, name);
    if (evicted.ok())
        co_return message_only(fmt::format("Evicting {}", name));
    // The Eviction API answers 429 when a PodDisruptionBudget allows no further disruption, so it
    // becomes a conflict with a hint instead of a generic mapped error.
    if (evicted.error().status_code() == 429)
        co_return AppError::make(
            ErrorCode::conflict,
            fmt::format("{} cannot be evicted now: a PodDisruptionBudget allows no disruption.",
                        name))
            .with_hint("Try again when more replicas are ready, or delete the pod instead.");
    co_return map_change_error(evicted.error());
}

// ---- CronJob actions ----------------------------------------------------------------------

// The conversion into a typed Job: labels and annotations maps of texts, the spec an object;
// absent (null) members are left out as a typed record leaves them out.
Result<json> typed_job(json document) {
    // operator[] would create metadata if absent; manual_job_document always supplies it, with
    // missing labels as null.
    auto& metadata = document["metadata"];
    for (std::string_view key : {"labels", "annotations"}) {
        auto& map = metadata[std::string(key)];
        // A template without labels yields null here, and the key is dropped instead of sending
        // "labels": null.
        if (map.is_null()) {
            metadata.erase(std::string(key));
            continue;
        }
        if (!map.is_object())
            return AppError::make(ErrorCode::internal, "Job not built.")
                .with_detail(
                    fmt::format("metadata.{}: {}", key, commands::invalid_type(map, "a map")));
        for (const auto& [entry, value] : map.items())
            if (!value.is_string())
                return AppError::make(ErrorCode::internal, "Job not built.")
                    .with_detail(fmt::format("metadata.{}.{}: {}", key, entry,
                                             commands::invalid_type(value, "a string")));
    }
    // A CronJob without jobTemplate.spec leaves spec null, which is removed; a non-object spec
    // stops the Job before it is sent.
    if (document["spec"].is_null())
        document.erase("spec");
    else if (!document["spec"].is_object())
        return AppError::make(ErrorCode::internal, "Job not built.")
            .with_detail("spec: " + commands::invalid_type(document["spec"], "struct JobSpec"));
    return document;
}

awaitable<Result<ActionResult>> trigger_cronjob(const KubeClient& client,
                                                const ObjectHandle& handle, const std::string& name,
                                                const std::optional<std::string>& namespace_) {
    if (!namespace_)
        co_return AppError::make(ErrorCode::invalid_input, "Namespace missing.");
    auto read = co_await client.get(handle.path(name));
    if (!read.ok())
        co_return map_change_error(read.error());
    // The CronJob is read first so the Job copies its current jobTemplate, labels and uid.
    auto job_name = manual_job_name(name, common::UtcTime::now().seconds);
    VELOR_CO_TRY(auto job, typed_job(manual_job_document(*read, job_name, *namespace_)));
    KubeRequest request;
    request.method = "POST";
    request.path = resource_path("batch", "v1", "jobs", *namespace_);
    request.query = change_params();
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = common::write_compact(job);
    VELOR_CO_TRY(auto created, co_await send_change(client, std::move(request)));
    // The name in the server's answer is reported; job_name is used only when the answer holds
    // none.
    auto created_name = common::string_member(member_or_null(created, "metadata"), "name");
    if (created_name.empty())
        created_name = job_name;
    co_return ActionResult{fmt::format("Job {} started", created_name),
                           {{*namespace_ + "/" + created_name, true, "created"}}};
}

awaitable<Result<ActionResult>> set_cronjob_suspended(const ObjectHandle& handle,
                                                      const std::string& name, bool suspend) {
    // Built before the co_await: GCC 12 mishandles a conditional's temporary in its operands.
    std::string message = fmt::format("{} {}", name, suspend ? "suspended" : "resumed");
    co_return co_await patch_then(handle, name, spec_patch("suspend", suspend), std::move(message));
}

// Integers compare by value whatever their signed or unsigned storage, so 5 read as unsigned
// equals 5 stored as int64; an integer never equals a float, so 1 and 1.0 differ.
bool same_json(const json& a, const json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // Negative values are compared only as int64, so -1 never matches the unsigned value with
        // the same bits.
        bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (a_negative || b_negative)
            return a_negative && b_negative && a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number() || b.is_number())
        return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    if (a.type() != b.type())
        return false;
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        // Members are matched by key, so order does not matter; equal sizes plus every key of a
        // found in b make the key sets equal.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_json(*it, *other))
                return false;
        }
        return true;
    }
    return a == b;
}

} // namespace

std::string_view action_type_name(ActionType type) {
    return type_names[static_cast<std::size_t>(type)];
}

common::Outcome<ObjectAction> read_object_action(const json& value) {
    // read_variant_tag finds the position of the "type" word in type_names, which becomes the
    // ActionType by the same order.
    auto index = commands::read_variant_tag(value, "type", type_names, "ObjectAction");
    if (!index)
        return Failure{index.reason()};
    ObjectAction action;
    action.type = static_cast<ActionType>(*index);
    if (action.type == ActionType::scale) {
        auto replicas = integer_field<std::int32_t>(value, "replicas", true);
        if (!replicas)
            return Failure{replicas.reason()};
        action.replicas = **replicas;
    } else if (action.type == ActionType::rollback) {
        auto revision = integer_field<std::int64_t>(value, "revision", true);
        if (!revision)
            return Failure{revision.reason()};
        action.revision = **revision;
    } else if (action.type == ActionType::delete_) {
        // graceSeconds is the only optional field; absent or null leaves grace_seconds empty, and
        // the delete then sends no grace period.
        auto grace = integer_field<std::uint32_t>(value, "graceSeconds", false);
        if (!grace)
            return Failure{grace.reason()};
        action.grace_seconds = *grace;
    }
    return action;
}

json serialize_object_action(const ObjectAction& action) {
    // Only the field the type carries is written, so {"type":"scale","replicas":3} reads back the
    // same; delete always writes graceSeconds, as null when absent.
    json out = {{"type", action_type_name(action.type)}};
    if (action.type == ActionType::scale)
        out["replicas"] = action.replicas;
    else if (action.type == ActionType::rollback)
        out["revision"] = action.revision;
    else if (action.type == ActionType::delete_)
        out["graceSeconds"] = action.grace_seconds ? json(*action.grace_seconds) : json(nullptr);
    return out;
}

bool action_accepts_kind(ActionType type, const WatchTarget& kind) {
    switch (type) {
    case ActionType::scale:
        return is_apps(kind, {"deployments", "statefulsets", "replicasets"});
    case ActionType::restart:
        return is_apps(kind, {"deployments", "statefulsets", "daemonsets"});
    case ActionType::rollback:
        return is_apps(kind, {"deployments"});
    case ActionType::delete_:
        // Deleting is allowed for every kind, core and custom alike.
        return true;
    case ActionType::cordon:
    case ActionType::uncordon:
    case ActionType::drain:
        return is_core(kind, "nodes");
    case ActionType::evict:
        return is_core(kind, "pods");
    case ActionType::trigger:
    case ActionType::suspend:
    case ActionType::resume:
        return kind.group == "batch" && kind.plural == "cronjobs";
    }
    // Reached only for a value outside ActionType's enumerators.
    return false;
}

std::string write_action_result(const ActionResult& result) {
    // OrderedJson keeps insertion order, so the output reads
    // {"message":…,"items":[{"name":…,"ok":…,"outcome":…}]} with keys in that order.
    common::OrderedJson items = common::OrderedJson::array();
    for (const auto& item : result.items)
        items.push_back(common::OrderedObject()
                            .add("name", item.name)
                            .add("ok", item.ok)
                            .add("outcome", item.outcome)
                            .value());
    return common::write_compact(
        common::OrderedObject().add("message", result.message).add("items", items).value());
}

std::string ObjectHandle::path(std::string_view name, std::string_view subresource) const {
    // An absent namespace passes an empty one to resource_path, as for nodes and other
    // cluster-wide kinds.
    return resource_path(group, version, plural, namespace_.value_or(""), name, subresource);
}

ObjectHandle handle_for(const KubeClient& client, const WatchTarget& kind,
                        std::optional<std::string> namespace_) {
    return {client, kind.group, kind.version, kind.plural, std::move(namespace_)};
}

awaitable<Result<json>> patch_object(const ObjectHandle& handle, std::string_view name,
                                     const json& patch) {
    KubeRequest request;
    request.method = "PATCH";
    request.path = handle.path(name);
    request.query = change_params();
    // This content type makes the server apply the body by JSON merge patch rules: given members
    // replace, null deletes, omitted members stay.
    request.headers.emplace_back("Content-Type", "application/merge-patch+json");
    request.body = common::write_compact(patch);
    co_return co_await send_change(handle.client, std::move(request));
}

awaitable<Result<ActionResult>> run_object_action(const KubeClient& client, const WatchTarget& kind,
                                                  const std::string& name,
                                                  const ObjectAction& action,
                                                  std::optional<std::string> namespace_) {
    // The handle takes its own copy of the namespace; namespace_ is still passed to the actions
    // that must refuse a missing one.
    auto handle = handle_for(client, kind, namespace_);
    switch (action.type) {
    case ActionType::scale:
        co_return co_await scale_object(handle, name, action.replicas);
    case ActionType::restart:
        co_return co_await restart_object(handle, name);
    case ActionType::rollback:
        co_return co_await rollback_deployment(client, handle, name, namespace_, action.revision);
    case ActionType::delete_:
        co_return co_await delete_object(handle, name, action.grace_seconds);
    case ActionType::cordon:
        co_return co_await cordon_node(handle, name);
    case ActionType::uncordon:
        co_return co_await uncordon_node(handle, name);
    case ActionType::drain:
        co_return co_await drain_node(client, handle, name);
    case ActionType::evict:
        co_return co_await evict_pod(client, name, namespace_);
    case ActionType::trigger:
        co_return co_await trigger_cronjob(client, handle, name, namespace_);
    case ActionType::suspend:
        co_return co_await set_cronjob_suspended(handle, name, true);
    case ActionType::resume:
        co_return co_await set_cronjob_suspended(handle, name, false);
    }
    // Reached only for a type outside ActionType's enumerators.
    co_return internal_error("unknown object action");
}

std::string restart_stamp(common::UtcTime now) {
    // RFC 3339 with trailing zero fraction digits trimmed; an empty string if formatting fails.
    return common::format_rfc3339(now, common::FractionDigits::trimmed).value_or("");
}

std::string manual_job_name(std::string_view cronjob, std::int64_t unix_seconds) {
    // The suffix is the last six digits of the seconds, kept non-negative: 1700000123 gives 000123
    // and -5 gives 999995. With at most 49 name bytes, "-manual-" (8) and 6 digits, the name stays
    // within 63 bytes.
    auto suffix = ((unix_seconds % 1'000'000) + 1'000'000) % 1'000'000;
    return fmt::format("{}-manual-{:06}", cronjob.substr(0, 49), suffix);
}

json manual_job_document(const json& cronjob, const std::string& job_name,
                         const std::string& namespace_) {
    const json& job_template = member_or_null(member_or_null(cronjob, "spec"), "jobTemplate");
    const json& template_metadata = member_or_null(job_template, "metadata");
    // The template's annotations are copied so the manual marker can be added without touching the
    // CronJob; a missing or non-object value starts an empty map.
    json annotations = member_or_null(template_metadata, "annotations");
    if (!annotations.is_object())
        annotations = json::object();
    annotations["cronjob.kubernetes.io/instantiate"] = "manual";
    const json& uid = member_or_null(member_or_null(cronjob, "metadata"), "uid");
    // An owner reference with controller and blockOwnerDeletion set ties the Job to its CronJob,
    // so garbage collection removes the Job when the CronJob is deleted.
    json owner = {{"apiVersion", "batch/v1"},
                  {"kind", "CronJob"},
                  {"name", common::string_member(member_or_null(cronjob, "metadata"), "name")},
                  {"uid", uid},
                  {"controller", true},
                  {"blockOwnerDeletion", true}};
    return {{"apiVersion", "batch/v1"},
            {"kind", "Job"},
            {"metadata",
             {{"name", job_name},
              {"namespace", namespace_},
              {"labels", member_or_null(template_metadata, "labels")},
              {"annotations", std::move(annotations)},
              {"ownerReferences", json::array({std::move(owner)})}}},
            {"spec", member_or_null(job_template, "spec")}};
}

std::optional<json> merge_patch_diff(const json& current, const json& wanted) {
    // Non-objects, arrays included, are compared whole: any difference sends wanted entire, since
    // a merge patch cannot edit an array in place.
    if (!current.is_object() || !wanted.is_object()) {
        if (same_json(current, wanted))
            return std::nullopt;
        return wanted;
    }
    json result = json::object();
    // Keys only in current become null, which the merge patch reads as a deletion.
    for (auto it = current.begin(); it != current.end(); ++it)
        if (!wanted.contains(it.key()))
            result[it.key()] = nullptr;
    // Example: current {"a":1,"b":{"c":2,"d":3}} and wanted {"b":{"c":2,"d":4},"e":5} give
    // {"a":null,"b":{"d":4},"e":5}; the unchanged b.c is left out.
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        auto in_current = current.find(it.key());
        if (in_current == current.end()) {
            result[it.key()] = *it;
        } else if (auto inner = merge_patch_diff(*in_current, *it)) {
            result[it.key()] = std::move(*inner);
        }
    }
    // No difference at any depth gives nullopt, which rollback_deployment reports as the revision
    // already running.
    if (result.empty())
        return std::nullopt;
    return result;
}

} // namespace velor::kube
