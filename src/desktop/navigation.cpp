#include "desktop/navigation.hpp"

namespace velor::desktop {

// The shell serves nothing over http or https (the page scheme is its only form), so no web
// address is a page of the program: allowing a loopback host would let any local server
// take over the main window.
bool navigation_guard(const NavigationTarget& target) {
    if (target.scheme.empty())
        return false;
    if (target.scheme == asset_scheme)
        return true;
    if (target.scheme == "about")
        return target.text == "about:blank";
    return false;
}

} // namespace velor::desktop
