// Saving, removing and showing the audit sink settings: the settings file, the secret in the
// keyring, and the shipper's status beside them.
#pragma once

#include <optional>
#include <string>

#include "audit/sink_config.hpp"
#include "audit_sink.hpp"
#include "error.hpp"

namespace velor::audit {

// The answer of audit_sink_get and audit_sink_set.
struct SinkStatus {
    std::optional<SinkConfig> config; // as read just now; none when there is no file
    bool has_secret = false;          // whether the keyring holds a value (never the value)
    SinkRunStatus run;
};

// {config, hasSecret, lastOk, lastError, shipped}, compact and in that order.
std::string sink_status_json(const SinkStatus& status);

Result<SinkStatus> read_sink_status(const AuditSink& sink);

// Saves `config` (with `secret` when one is given; an empty text counts as none) or, when
// `config` is null, removes the sink. A stored secret survives only while the target keeps
// its origin and the auth still uses one, so it is never sent to another server unless it is
// entered again. Wakes the shipper.
Result<SinkStatus> set_sink_settings(AuditSink& sink, const SinkConfig* config,
                                     const std::optional<std::string>& secret);

} // namespace velor::audit
