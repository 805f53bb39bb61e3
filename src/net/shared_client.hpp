// The outbound HTTP client for outside services (chart icons, feeds, model providers): it
// follows the app-wide proxy setting, has a total time-out the caller chooses, and follows
// redirects only to https addresses. `shared_http_client` keeps one client per proxy value
// and time-out for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "net/http_client.hpp"

namespace velor::net {

// The app-wide proxy address: none at start; the preferences set it.
std::optional<std::string> current_proxy();
void set_current_proxy(std::optional<std::string> address);

// Follows a redirect only to an https address, and at most four of them.
RedirectDecision https_only_redirects(const std::string& target,
                                      const std::vector<std::string>& visited);

// A new client for the current proxy setting with this total time-out.
Result<HttpClient> build_http_client(std::uint64_t timeout_seconds);
// The cached client for the current proxy setting and this time-out.
Result<HttpClient> shared_http_client(std::uint64_t timeout_seconds);

} // namespace velor::net
