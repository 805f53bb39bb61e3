// Where the log-store state joins the program's hooks: its private forwards end on a page
// reload (and so on sign-out and expiry) and at exit; a cluster's disconnect, removal and
// re-import clear its entries and its stores.json entry goes with the removal.
#pragma once

#include <memory>

namespace velor {
class App;
}

namespace velor::logstore {

void install_log_store_hooks(const std::shared_ptr<App>& app);

} // namespace velor::logstore
