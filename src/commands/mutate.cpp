// Command bodies: object actions, create and apply from manifests, and the remembered replica
// counts. Each change runs the name checks, the audit check and the guard before it sends
// anything, and ends with its audit entry; a guard refusal and a failed change are audited too.
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "audit/steps.hpp"
#include "audit_log.hpp"
#include "clusters/audit.hpp"
#include "clusters/guard.hpp"
#include "clusters/registry.hpp"
#include "commands/cluster_calls.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "common/json_read.hpp"
#include "kube/actions.hpp"
#include "kube/mutate.hpp"
#include "kube/runtime.hpp"
#include "kube/scale_memory.hpp"
#include "kube/target.hpp"
#include "lib.hpp"
#include "logging.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

constexpr std::string_view log_target = "velor_lib::commands::mutate";

// An absent namespace passes. A present one is checked with the list validator, wrapped in a
// one-element vector.
Status check_optional_namespace(const std::optional<std::string>& namespace_) {
    if (!namespace_)
        return ok_status();
    const std::vector<std::string> one{*namespace_};
    return kube::validate_namespaces(one);
}

// The kind rule, the replica limit and the namespace rule; the namespace the action uses.
Result<std::optional<std::string>> check_action(const kube::ObjectAction& action,
                                                const kube::WatchTarget& kind,
                                                std::optional<std::string> namespace_) {
    if (!kube::action_accepts_kind(action.type, kind))
        return AppError::make(ErrorCode::invalid_input,
                              fmt::format("{} is not available for {}.",
                                          kube::action_type_name(action.type), kind.kind));
    // The cast makes a negative count wrap to a large unsigned value, so -1 is refused just like a
    // count above the limit.
    if (action.type == kube::ActionType::scale &&
        static_cast<std::uint32_t>(action.replicas) > kube::max_scale_replicas)
        return AppError::make(ErrorCode::invalid_input, "Replicas must be between 0 and 500.");
    // Cluster-scoped kinds drop any namespace that was given. Namespaced kinds require one.
    if (!kind.namespaced)
        return std::optional<std::string>();
    if (!namespace_)
        return AppError::make(ErrorCode::invalid_input, "Namespace missing.");
    return namespace_;
}

// The object's replica count before a scale to zero; none when it cannot be read.
awaitable<std::optional<std::int32_t>> previous_replicas(const kube::ObjectHandle& handle,
                                                         const std::string& name) {
    // A failed read, or a spec with no integer replicas, yields none. The scale still runs, but
    // nothing is remembered.
    auto object = co_await handle.client.get(handle.path(name));
    if (!object.ok() || !object->is_object() || !object->contains("spec") ||
        !(*object)["spec"].is_object() || !(*object)["spec"].contains("replicas"))
        co_return std::nullopt;
    auto replicas = common::json_integer<std::int32_t>((*object)["spec"]["replicas"]);
    if (!replicas)
        co_return std::nullopt;
    co_return *replicas;
}

// Remembers the count of a workload scaled to zero, forgets it when scaled up again.
Status update_memory(const kube::ScaleMemory& memory, const std::string& cluster_id,
                     kube::RememberedScale object, std::int32_t replicas,
                     std::optional<std::int32_t> previous) {
    // Scaling to one or more forgets the entry. Scaling to zero remembers the previous count only
    // when it was at least 1: 3 → 0 remembers 3, while 0 → 0 leaves memory unchanged.
    if (replicas >= 1)
        return kube::update_scale_memory(memory, cluster_id, object, std::nullopt);
    if (!previous || *previous < 1)
        return ok_status();
    object.replicas = *previous;
    return kube::remember_scale(memory, cluster_id, object);
}

awaitable<BodyResult> resource_action(CallContext& context) {
    const auto& id = context.text("id");
    const auto& target = context.record<kube::WatchTarget>("target");
    auto namespace_ = context.optional_text("namespace");
    const auto& name = context.text("name");
    const auto& action = context.record<kube::ObjectAction>("action");
    auto confirmation = context.optional_text("confirmation");
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto& log = context.state<AuditLog>();
    auto& pool = context.runtime().blocking_pool();

    // Any failure from here through the audit check returns early, before an audit entry is
    // written.
    VELOR_CO_CHECK(check_optional_namespace(namespace_));
    VELOR_CO_CHECK(kube::validate_object_name(name));
    VELOR_CO_TRY(auto cluster,
                 clusters::get_cluster(context.state<clusters::ClusterRegistry>(), id));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto kind,
                 co_await kube::resolve_target(runtime.discovery(), id, connected.client, target));
    VELOR_CO_TRY(namespace_, check_action(action, kind, std::move(namespace_)));
    // The audit log must be writable before the guard runs, so any change that is attempted can be
    // recorded.
    VELOR_CO_CHECK(co_await audit::ensure_audit_writable(log, pool));

    // Starts as a success so that a guard refusal can be stored in outcome and still reach the
    // audit entry below.
    Result<kube::ActionResult> outcome = kube::ActionResult{};
    if (auto guard = clusters::guard_cluster_change(cluster, false, confirmation); !guard.ok())
        outcome = std::move(guard).error();
    if (outcome.ok()) {
        bool to_zero = action.type == kube::ActionType::scale && action.replicas == 0;
        std::optional<std::int32_t> previous;
        // The previous count must be read before the action runs, since after a scale to zero the
        // spec shows 0.
        if (to_zero)
            previous = co_await previous_replicas(
                kube::handle_for(connected.client, kind, namespace_), name);
        outcome =
            co_await kube::run_object_action(connected.client, kind, name, action, namespace_);
        // The memory update runs on the blocking pool. Its failure is only logged, and the
        // action's own result is still returned.
        if (outcome.ok() && action.type == kube::ActionType::scale) {
            kube::RememberedScale object{kind.group, kind.plural, namespace_, name, 0};
            const auto& memory = context.state<kube::ScaleMemory>();
            auto updated = co_await context.blocking(
                [&] { return update_memory(memory, id, object, action.replicas, previous); });
            if (!updated.ok())
                log::warn(log_target, "scale memory not updated",
                          {{"error", updated.error().serialize_compact()}});
        }
    }

    // One entry is written for success, guard refusal and failed action alike. The hash covers the
    // serialized action.
    auto entry = audit::new_audit_entry(
        clusters::audit_cluster_of(cluster), kube::action_type_name(action.type),
        {kind.group, kind.version, kind.kind, name, audit::optional_view(namespace_)},
        audit::change_hash(kube::serialize_object_action(action)), audit::outcome_code(outcome));
    // The entry is recorded before any error is returned, so refusals and failures are audited.
    co_await audit::record_change_entry(log, std::move(entry), pool, log_target);
    if (!outcome.ok())
        co_return std::move(outcome).error();
    co_return BodyOutput::raw(kube::write_action_result(*outcome));
}

// resource_create and resource_apply.
awaitable<BodyResult> manifest_change(CallContext& context, bool create) {
    const auto& id = context.text("id");
    const auto& target = context.record<kube::WatchTarget>("target");
    auto& runtime = context.state<kube::ClusterRuntime>();
    VELOR_CO_TRY(auto cluster,
                 clusters::get_cluster(context.state<clusters::ClusterRegistry>(), id));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    VELOR_CO_TRY(auto kind,
                 co_await kube::resolve_target(runtime.discovery(), id, connected.client, target));
    kube::ManifestOptions options;
    options.confirmation = context.optional_text("confirmation");
    options.dry_run = context.boolean("dryRun");
    // "force" is read only for apply; create always sends false.
    options.force = create ? false : context.boolean("force");
    options.create = create;
    // take_json moves the manifest out of the context rather than copying it.
    VELOR_CO_TRY(auto object,
                 co_await kube::create_or_apply_manifest(
                     connected.client, context.take_json("manifest"), cluster, kind, options,
                     {context.state<AuditLog>(), context.runtime().blocking_pool()}));
    co_return BodyOutput(std::move(object));
}

awaitable<BodyResult> resource_create(CallContext& context) {
    co_return co_await manifest_change(context, true);
}

awaitable<BodyResult> resource_apply(CallContext& context) {
    co_return co_await manifest_change(context, false);
}

// Lists the scales remembered for cluster "id" as raw text; a read failure returns the error.
BodyResult scale_memory_list(CallContext& context) {
    VELOR_TRY(auto entries,
              kube::cluster_scales(context.state<kube::ScaleMemory>(), context.text("id")));
    return BodyOutput::raw(kube::write_remembered_scales(entries));
}

} // namespace

void register_mutate_bodies(Dispatcher& dispatcher) {
    dispatcher.register_record<kube::ObjectAction>("ObjectAction", kube::read_object_action);
    dispatcher.register_task("resource_action", resource_action);
    dispatcher.register_task("resource_create", resource_create);
    dispatcher.register_task("resource_apply", resource_apply);
    dispatcher.register_sync("scale_memory_list", scale_memory_list);
}

} // namespace velor::commands
