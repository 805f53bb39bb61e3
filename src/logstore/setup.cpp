/*
 * Connects the log-store state to the program's hooks. Every private forward is ended on a page
 * reload and at exit, and forgetting a cluster clears its in-memory log state and its stores.json
 * entry.
 */
#include "logstore/setup.hpp"

#include "clusters/hooks.hpp"
#include "lib.hpp"
#include "logstore/settings.hpp"
#include "logstore/state.hpp"
#include "session_hooks.hpp"

namespace velor::logstore {

void install_log_store_hooks(const std::shared_ptr<App>& app) {
    // The weak pointer keeps the hooks from holding the App alive; once the App is gone the
    // callback does nothing.
    std::weak_ptr<App> weak = app;
    auto end_forwards = [weak] {
        if (auto alive = weak.lock())
            if (auto stores = alive->state<LogStores>())
                stores->end_all_forwards();
    };
    auto& hooks = session_hooks(*app);
    hooks.on_reload(SessionHooks::Reload::log_store_forwards, end_forwards);
    hooks.on_exit(SessionHooks::Exit::log_store_forwards,
                  [end_forwards](std::chrono::steady_clock::time_point) { end_forwards(); });
    auto& forget = clusters::cluster_hooks(*app).forget;
    forget.forget_log_state = [](LogStores& stores, const std::string& id) {
        forget_cluster_log_state(stores, id);
    };
    forget.clear_store_settings = [](StoreSettings& settings, const std::string& id) -> Status {
        // Saving an empty record erases the cluster's entry.
        auto saved = save_cluster_stores(settings, id, ClusterStores{});
        if (!saved.ok())
            return std::move(saved).error();
        return ok_status();
    };
}

} // namespace velor::logstore
