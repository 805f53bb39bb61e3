/*
 * Applies a change to the audit sink settings. Either the settings file and the keyring secret are
 * removed, or the config is checked and saved, with a decision on whether the old secret survives.
 * After either path, the shipper's last error is cleared, the shipper is woken, and the fresh
 * status is read back.
 */
#include "audit/sink_settings.hpp"

#include "common/json_write.hpp"

namespace velor::audit {

namespace {

// When no settings are stored there is nothing to match, so a leftover secret is not kept unless a
// new one is typed.
bool same_origin(const std::optional<SinkConfig>& current, const SinkConfig& next) {
    if (!current)
        return false;
    auto a = sink_origin(target_url(current->target));
    auto b = sink_origin(target_url(next.target));
    return a && b && *a == *b;
}

Status remove_sink(const AuditSink& sink) {
    VELOR_CHECK(remove_sink_config(sink.velor_folder()));
    return sink.secret().secret_delete();
}

Status save_sink(const AuditSink& sink, const std::optional<SinkConfig>& current,
                 const SinkConfig& config, const std::optional<std::string>& secret) {
    VELOR_CHECK(check_sink_config(config));
    bool keep_secret = uses_secret(config.auth) && (secret || same_origin(current, config));
    // The old secret is deleted before the config is written, so a failed delete leaves the
    // previous settings file unchanged.
    if (!keep_secret)
        VELOR_CHECK(sink.secret().secret_delete());
    VELOR_CHECK(save_sink_config(sink.velor_folder(), config));
    if (secret)
        VELOR_CHECK(sink.secret().secret_set(*secret));
    return ok_status();
}

} // namespace

std::string sink_status_json(const SinkStatus& status) {
    common::OrderedJson out = common::OrderedJson::object();
    out["config"] = status.config ? sink_config_json(*status.config) : common::OrderedJson();
    out["hasSecret"] = status.has_secret;
    out["lastOk"] = status.run.last_ok ? common::OrderedJson(*status.run.last_ok) : nullptr;
    out["lastError"] =
        status.run.last_error ? common::OrderedJson(*status.run.last_error) : nullptr;
    out["shipped"] = status.run.shipped;
    return common::write_compact(out);
}

Result<SinkStatus> read_sink_status(const AuditSink& sink) {
    SinkStatus status;
    VELOR_TRY(status.config, load_sink_config(sink.velor_folder()));
    VELOR_TRY(auto secret, sink.secret().secret_get());
    status.has_secret = secret.has_value();
    status.run = sink.status();
    return status;
}

Result<SinkStatus> set_sink_settings(AuditSink& sink, const SinkConfig* config,
                                     const std::optional<std::string>& secret) {
    VELOR_TRY(auto current, load_sink_config(sink.velor_folder()));
    std::optional<std::string> new_secret;
    if (secret && !secret->empty())
        new_secret = secret;
    if (config == nullptr)
        VELOR_CHECK(remove_sink(sink));
    else
        VELOR_CHECK(save_sink(sink, current, *config, new_secret));
    // This runs after both removal and save, so an error from the old settings does not remain
    // visible against the new ones.
    sink.clear_last_error();
    sink.wake_shipper();
    return read_sink_status(sink);
}

} // namespace velor::audit
