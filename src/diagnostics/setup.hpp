// Hooks the diagnostics into the program's set-up: a page reload (and a sign-out) ends every
// subscription and engine; removing a cluster forgets its acceptances and its trend.
#pragma once

namespace velor {
class App;
}

namespace velor::diagnostics {

void install_diagnostics(App& app);

} // namespace velor::diagnostics
