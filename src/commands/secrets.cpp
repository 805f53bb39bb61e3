// Command bodies: reading one Secret value and changing one Secret key. Both are audited with a
// change that names only the key; a reveal changes nothing and so passes no guard.
#include <boost/asio/awaitable.hpp>

#include "audit/steps.hpp"
#include "audit_log.hpp"
#include "clusters/audit.hpp"
#include "clusters/guard.hpp"
#include "clusters/registry.hpp"
#include "commands/cluster_calls.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "kube/secrets.hpp"
#include "kube/target.hpp"
#include "lib.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;

// Passed to record_change_entry so that its log lines carry this target.
constexpr std::string_view log_target = "velor_lib::commands::secrets";

// Holds references to the context's text arguments, not copies; it is valid only while the
// CallContext lives.
struct SecretKeyArgs {
    const std::string& id;
    const std::string& namespace_;
    const std::string& name;
    const std::string& key;
};

SecretKeyArgs key_args(CallContext& context) {
    return {context.text("id"), context.text("namespace"), context.text("name"),
            context.text("key")};
}

// The checks that run before anything else, unaudited: names, key, cluster, audit log.
awaitable<Result<clusters::ClusterRecord>> check_key_call(CallContext& context,
                                                          const SecretKeyArgs& args) {
    // The single namespace is wrapped in a list of one for the list validator.
    const std::vector<std::string> one{args.namespace_};
    VELOR_CO_CHECK(kube::validate_namespaces(one));
    VELOR_CO_CHECK(kube::validate_object_name(args.name));
    VELOR_CO_CHECK(kube::check_secret_key(args.key));
    VELOR_CO_TRY(auto cluster,
                 clusters::get_cluster(context.state<clusters::ClusterRegistry>(), args.id));
    // The audit log must be writable before any cluster call, so neither command reaches the
    // cluster when its operation could not be recorded.
    VELOR_CO_CHECK(co_await audit::ensure_audit_writable(context.state<AuditLog>(),
                                                         context.runtime().blocking_pool()));
    co_return cluster;
}

template <class T>
awaitable<void> audit_key_operation(CallContext& context, const clusters::ClusterRecord& cluster,
                                    std::string_view action, const SecretKeyArgs& args,
                                    const Result<T>& outcome) {
    // The object is a core-group v1 Secret. The change hash is built from a record of the key
    // alone, so the value never enters the audit entry. The outcome code is taken from the result,
    // so failures are recorded as well.
    auto entry = audit::new_object_audit_entry(
        clusters::audit_cluster_of(cluster), action,
        {"", "v1", "Secret", args.name, std::optional<std::string_view>(args.namespace_)}, false,
        audit::change_hash(kube::secret_key_change_record(args.key)), audit::outcome_code(outcome));
    co_await audit::record_change_entry(context.state<AuditLog>(), std::move(entry),
                                        context.runtime().blocking_pool(), log_target);
}

awaitable<BodyResult> secret_reveal(CallContext& context) {
    auto args = key_args(context);
    VELOR_CO_TRY(auto cluster, co_await check_key_call(context, args));
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    auto revealed =
        co_await kube::reveal_secret_key(connected.client, args.namespace_, args.name, args.key);
    // Auditing comes before the error check, so a failed reveal is recorded too.
    co_await audit_key_operation(context, cluster, "reveal", args, revealed);
    if (!revealed.ok())
        co_return std::move(revealed).error();
    co_return BodyOutput::raw(kube::write_revealed_value(*revealed));
}

// For a set, the value is derived first, and an error from that step returns before any patch is
// sent. For any other change type, an empty optional is sent.
awaitable<Status> change_key(const SecretKeyArgs& args, const kube::KubeClient& client,
                             const kube::SecretKeyChange& change) {
    std::optional<std::string> value;
    if (change.type == kube::SecretKeyChange::Type::set) {
        VELOR_CO_TRY(value, kube::secret_value_for(change));
    }
    co_return co_await kube::patch_secret_key(client, args.namespace_, args.name, args.key,
                                              std::move(value));
}

awaitable<BodyResult> secret_change_key(CallContext& context) {
    auto args = key_args(context);
    const auto& change = context.record<kube::SecretKeyChange>("change");
    // The action name follows the change type: "secret-set" for set, "secret-remove" for any
    // other.
    std::string_view action =
        change.type == kube::SecretKeyChange::Type::set ? "secret-set" : "secret-remove";
    VELOR_CO_TRY(auto cluster, co_await check_key_call(context, args));
    // A refused guard leaves its error in outcome. The change is then skipped, but the refusal
    // still reaches the audit call below.
    Status outcome =
        clusters::guard_cluster_change(cluster, false, context.optional_text("confirmation"));
    if (outcome.ok()) {
        VELOR_CO_TRY(auto connected, co_await standard_client(context));
        outcome = co_await change_key(args, connected.client, change);
    }
    co_await audit_key_operation(context, cluster, action, args, outcome);
    if (!outcome.ok())
        co_return std::move(outcome).error();
    // A successful change returns an empty body.
    co_return BodyOutput();
}

} // namespace

void register_secret_bodies(Dispatcher& dispatcher) {
    dispatcher.register_record<kube::SecretKeyChange>("SecretKeyChange",
                                                      kube::read_secret_key_change);
    dispatcher.register_task("secret_reveal", secret_reveal);
    dispatcher.register_task("secret_change_key", secret_change_key);
}

} // namespace velor::commands
