/*
 * Registers the diagnostics' share of the program's hooks. Two reload hooks end the runtime's
 * diagnostics subscriptions and engines. Three cluster-forget callbacks drop a removed cluster's
 * acceptances, its cached trend and its trend file.
 */
#include "diagnostics/setup.hpp"

#include <memory>

#include "clusters/hooks.hpp"
#include "diagnostics/hub.hpp"
#include "diagnostics/trend.hpp"
#include "health/settings.hpp"
#include "kube/runtime.hpp"
#include "lib.hpp"
#include "session_hooks.hpp"

namespace velor::diagnostics {

void install_diagnostics(App& app) {
    // Captured weakly so the hooks never keep the runtime alive; once it is gone, a reload does
    // nothing.
    std::weak_ptr<kube::ClusterRuntime> weak = app.state<kube::ClusterRuntime>();
    auto& hooks = session_hooks(app);
    hooks.on_reload(SessionHooks::Reload::diagnostics_subscriptions, [weak] {
        if (auto runtime = weak.lock())
            runtime->diagnostics().end_all_subscriptions();
    });
    hooks.on_reload(SessionHooks::Reload::diagnostics_engines, [weak] {
        if (auto runtime = weak.lock())
            runtime->diagnostics().end_all_engines();
    });
    auto& forget = clusters::cluster_hooks(app).forget;
    // Returns whatever the settings' removal returns, as the trend-file callback below does.
    forget.forget_accepted = [](health::HealthSettings& settings, const std::string& id) {
        return health::remove_cluster_acceptances(settings, id);
    };
    forget.forget_trend_cache = [](health::HealthSettings& settings, const std::string& id) {
        forget_trend_cache(settings, id);
    };
    forget.forget_trend_file = [](health::HealthSettings& settings, const std::string& id) {
        return forget_trend_file(settings, id);
    };
}

} // namespace velor::diagnostics
