// The bodies of the audit commands: the recent entries, and the audit sink's settings and test.
// All but audit_sink_get pass the signed-in gate.
#include <nlohmann/json.hpp>

#include "account.hpp"
#include "audit/sink_settings.hpp"
#include "audit/sink_transport.hpp"
#include "audit/steps.hpp"
#include "audit_log.hpp"
#include "audit_sink.hpp"
#include "commands/register.hpp"
#include "lib.hpp"

namespace velor::commands {

namespace {

// The signed-in gate runs before the log is read; the number of entries comes from the u32 "limit"
// argument.
BodyResult audit_recent(CallContext& context) {
    VELOR_CHECK(require_signed_in());
    VELOR_TRY(auto entries, audit::audit_recent(context.state<AuditLog>(), context.u32("limit")));
    return BodyOutput::raw(audit::audit_entries_json(entries));
}

// Has no signed-in gate, so the sink's status can be read before anyone signs in.
BodyResult audit_sink_get(CallContext& context) {
    VELOR_TRY(auto status, audit::read_sink_status(context.state<AuditSink>()));
    return BodyOutput::raw(audit::sink_status_json(status));
}

BodyResult audit_sink_set(CallContext& context) {
    VELOR_CHECK(require_signed_in());
    // Both the config and the secret are optional arguments and are passed on to the settings
    // change as read.
    VELOR_TRY(auto status,
              audit::set_sink_settings(context.state<AuditSink>(),
                                       context.optional_record<audit::SinkConfig>("config"),
                                       context.optional_text("secret")));
    return BodyOutput::raw(audit::sink_status_json(status));
}

boost::asio::awaitable<BodyResult> audit_sink_test(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    // Runs as a task; the sink test gets the runtime's blocking pool, a failed answer's error
    // becomes the command's result, and a success is sent as JSON.
    auto answer = co_await audit::test_sink(
        context.state<AuditSink>(), context.record<audit::SinkConfig>("config"),
        context.optional_text("secret"), context.runtime().blocking_pool());
    if (!answer.ok())
        co_return std::move(answer).error();
    co_return BodyOutput(nlohmann::json(std::move(answer).value()));
}

} // namespace

void register_audit_bodies(Dispatcher& dispatcher) {
    // The SinkConfig reader is registered so that "config" arguments of that record type are read
    // by it into audit::SinkConfig instead of being kept as raw JSON.
    dispatcher.register_record<audit::SinkConfig>("SinkConfig", audit::read_sink_config);
    dispatcher.register_sync("audit_recent", audit_recent);
    dispatcher.register_sync("audit_sink_get", audit_sink_get);
    dispatcher.register_sync("audit_sink_set", audit_sink_set);
    dispatcher.register_task("audit_sink_test", audit_sink_test);
}

} // namespace velor::commands
