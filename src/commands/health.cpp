// Command bodies: diagnostics subscriptions and the health preferences and acceptances.
#include <boost/asio/awaitable.hpp>

#include "account.hpp"
#include "audit_log.hpp"
#include "clusters/registry.hpp"
#include "commands/cluster_calls.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "common/rfc3339.hpp"
#include "diagnostics/helpers.hpp"
#include "diagnostics/hub.hpp"
#include "health/acceptances.hpp"
#include "health/settings.hpp"
#include "kube/runtime.hpp"
#include "lib.hpp"
#include "runtime/random.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;

// watch_client supplies the connected client that the subscription watches through.
awaitable<BodyResult> diagnostics_watch(CallContext& context) {
    VELOR_CO_TRY(auto connected, co_await watch_client(context));
    auto& runtime = context.state<kube::ClusterRuntime>();
    // The health settings come from the app rather than from the command's declared states, and
    // are handed to the subscription.
    auto health = context.app().state<health::HealthSettings>();
    Channel channel = context.channel("onEvent");
    // The body captures its own copy of the channel. Each run sends states through a sink tied to
    // the abort token, so the subscription can end the stream.
    diagnostics::SubscriberBody body = [channel](diagnostics::StateReceiver receiver,
                                                 runtime::AbortToken token) {
        return diagnostics::send_states(std::move(receiver),
                                        channel_sink(channel, std::move(token)));
    };
    VELOR_CO_TRY(auto id, runtime.diagnostics().subscribe(
                              context.runtime().executor(), context.text("id"), connected.client,
                              runtime.shared_watches(), std::move(health), std::move(body)));
    // The reply is the subscription id, which diagnostics_unwatch takes as "subscription".
    co_return BodyOutput(nlohmann::json(id));
}

awaitable<BodyResult> diagnostics_unwatch(CallContext& context) {
    context.state<kube::ClusterRuntime>().diagnostics().unsubscribe(context.u32("subscription"));
    co_return BodyOutput();
}

BodyResult health_prefs(CallContext& context) {
    auto prefs = health::read_health_prefs(context.state<health::HealthSettings>());
    return BodyOutput::raw(health::write_health_prefs(prefs));
}

BodyResult health_prefs_save(CallContext& context) {
    // The reply is the preferences as returned by save_health_prefs, not the input record.
    VELOR_TRY(auto saved, health::save_health_prefs(context.state<health::HealthSettings>(),
                                                    context.record<health::HealthPrefs>("prefs")));
    return BodyOutput::raw(health::write_health_prefs(saved));
}

BodyResult health_accepted(CallContext& context) {
    auto list =
        health::read_acceptances(context.state<health::HealthSettings>(), context.text("id"));
    // ordered_json keeps the key order produced by acceptance_json; the default dump is compact.
    auto out = nlohmann::ordered_json::array();
    for (const auto& acceptance : list)
        out.push_back(health::acceptance_json(acceptance));
    return BodyOutput::raw(out.dump());
}

// Sign-in is required before a UUID is drawn or any state is touched. A failure of either step
// ends the command before any change. The date text comes from the current UTC seconds.
Result<health::AcceptContext> accept_context(CallContext& context) {
    VELOR_CHECK(require_signed_in());
    VELOR_TRY(auto id, runtime::os_random().uuid_v4());
    return health::AcceptContext{
        context.state<health::HealthSettings>(), context.state<clusters::ClusterRegistry>(),
        context.state<AuditLog>(), diagnostics::date_text(common::UtcTime::now().seconds),
        std::move(id)};
}

BodyResult health_accept(CallContext& context) {
    VELOR_TRY(auto accept, accept_context(context));
    VELOR_TRY(auto stored,
              health::accept_finding(accept, context.text("id"),
                                     context.record<health::Acceptance>("acceptance")));
    // The reply is the acceptance as stored, including what accept_finding filled in.
    return BodyOutput::raw(health::acceptance_json(stored).dump());
}

BodyResult health_unaccept(CallContext& context) {
    VELOR_TRY(auto accept, accept_context(context));
    // unaccept takes the acceptance by its id text, under the same sign-in requirement as accept.
    VELOR_CHECK(health::unaccept_finding(accept, context.text("id"), context.text("acceptance")));
    return BodyOutput();
}

} // namespace

void register_health_bodies(Dispatcher& dispatcher) {
    // These record readers let record<HealthPrefs>("prefs") and record<Acceptance>("acceptance")
    // resolve their arguments.
    dispatcher.register_record<health::HealthPrefs>("HealthPrefs", health::read_prefs_argument);
    dispatcher.register_record<health::Acceptance>("Acceptance", health::read_acceptance_argument);
    dispatcher.register_task("diagnostics_watch", diagnostics_watch);
    dispatcher.register_task("diagnostics_unwatch", diagnostics_unwatch);
    dispatcher.register_sync("health_prefs", health_prefs);
    dispatcher.register_sync("health_prefs_save", health_prefs_save);
    dispatcher.register_sync("health_accepted", health_accepted);
    dispatcher.register_sync("health_accept", health_accept);
    dispatcher.register_sync("health_unaccept", health_unaccept);
}

} // namespace velor::commands
