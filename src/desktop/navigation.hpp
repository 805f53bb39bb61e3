// The navigation guard: every web view of the program stays on the embedded front end.
#pragma once

#include <string_view>

namespace velor::desktop {

// The scheme under which the shell serves the embedded front end, and its one host.
inline constexpr std::string_view asset_scheme = "velor";
inline constexpr std::string_view asset_host = "app";

// A navigation target as the web engine reports it: scheme and host in lower case, and the
// whole address as text.
struct NavigationTarget {
    std::string_view scheme;
    std::string_view host;
    std::string_view text;
};

// True to let the navigation happen: the asset scheme (any host and path) and exactly
// "about:blank"; everything else (other schemes, any http or https address) is cancelled.
bool navigation_guard(const NavigationTarget& target);

} // namespace velor::desktop
