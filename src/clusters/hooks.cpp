#include "clusters/hooks.hpp"

#include "lib.hpp"

namespace velor::clusters {

ClusterHooks& cluster_hooks(App& app) {
    if (auto hooks = app.state<ClusterHooks>())
        return *hooks;
    // A second caller racing here keeps the first set (manage drops the later one).
    app.manage(std::make_shared<ClusterHooks>());
    return *app.state<ClusterHooks>();
}

} // namespace velor::clusters
