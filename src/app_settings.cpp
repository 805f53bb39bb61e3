/*
 * Validates proxy addresses, hands the preferences record's proxy to the shared outbound client,
 * and adds or removes the start-on-login autostart entry for the running executable. Failures from
 * the platform autostart calls are rewrapped into one internal error. That error always carries
 * the fixed start-on-login message, with the system's reason attached as detail.
 */
#include "app_settings.hpp"

#include <algorithm>

#include "logging.hpp"
#include "net/shared_client.hpp"
#include "platform/autostart.hpp"

namespace velor {

namespace {

bool proxy_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']';
}

// Uses the cause's detail when it has one and otherwise its message, so the fixed user text stays
// the same while the underlying reason is kept.
AppError start_on_login_error(const AppError& cause) {
    return AppError::make(ErrorCode::internal, start_on_login_message)
        .with_detail(cause.detail().value_or(cause.message()));
}

} // namespace

bool check_proxy_address(std::string_view text) {
    if (text.size() < 7 || text.size() > 256)
        return false;
    std::string_view rest;
    if (text.starts_with("http://"))
        rest = text.substr(7);
    else if (text.starts_with("https://"))
        rest = text.substr(8);
    else
        return false;
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    // The allowed characters already exclude '@', '/', ' ', '?' and '#'.
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), proxy_host_char);
}

void apply_proxy_setting(const preferences::Preferences& record) {
    net::set_current_proxy(record.proxy.http_proxy);
}

Status set_start_on_login(bool enabled) {
    VELOR_TRY(auto entry, platform::autostart_entry_path());
    Status switched;
    if (enabled) {
        VELOR_TRY(auto executable, platform::running_executable());
        switched = platform::write_autostart_entry(entry, executable);
    } else {
        switched = platform::remove_autostart_entry(entry);
    }
    if (!switched.ok())
        return start_on_login_error(switched.error());
    log::info("velor_lib::app_settings", "start on login set",
              {{"enabled", enabled ? "true" : "false"}});
    return ok_status();
}

} // namespace velor
