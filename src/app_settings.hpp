// The process-wide effects of the preferences: the app-wide proxy (its address rule, and the
// copy that outbound clients read through net::current_proxy) and start on login.
#pragma once

#include <string_view>

#include "error.hpp"
#include "preferences/record.hpp"

namespace velor {

// Refusal of a proxy address at save; the address itself is never echoed.
inline constexpr std::string_view proxy_address_message =
    "The proxy must look like http://proxy.example.com:8080.";
inline constexpr std::string_view proxy_address_hint =
    "Without user name and password: they would be stored in plain text.";

// An http:// or https:// address of 7 to 256 bytes whose host part (the rest without trailing
// '/') is not empty and holds only ASCII letters, digits, '-', '.', ':', '[' and ']'.
bool check_proxy_address(std::string_view text);

// Makes the record's proxy address (or none) the app-wide proxy.
void apply_proxy_setting(const preferences::Preferences& record);

inline constexpr std::string_view start_on_login_message = "Start on login could not be set.";

// Adds (true) or removes (false) the autostart entry of the running executable. Removing an
// entry that is not there succeeds; any other failure is "Start on login could not be set."
// with the system's reason.
Status set_start_on_login(bool enabled);

} // namespace velor
