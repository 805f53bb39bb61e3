/*
 * Fills one dispatcher with every area's command bodies and record readers by calling each area's
 * registration function in turn. An area's commands can be dispatched only once its function is
 * called from register_bodies.
 */
#include "commands/register.hpp"

namespace velor::commands {

// Every call adds to the same dispatcher, so an area declared in register.hpp but left out of this
// list registers nothing.
void register_bodies(Dispatcher& dispatcher) {
    register_app_bodies(dispatcher);
    register_preferences_bodies(dispatcher);
    register_host_bodies(dispatcher);
    register_files_bodies(dispatcher);
    register_cluster_bodies(dispatcher);
    register_kubeconfig_bodies(dispatcher);
    register_audit_bodies(dispatcher);
    register_account_bodies(dispatcher);
    register_resource_bodies(dispatcher);
    register_view_bodies(dispatcher);
    register_live_bodies(dispatcher);
    register_mutate_bodies(dispatcher);
    register_secret_bodies(dispatcher);
    register_helm_bodies(dispatcher);
    register_news_bodies(dispatcher);
    register_health_bodies(dispatcher);
    register_argocd_bodies(dispatcher);
    register_argocd_api_bodies(dispatcher);
    register_exec_bodies(dispatcher);
    register_forward_bodies(dispatcher);
    register_terminal_bodies(dispatcher);
    register_node_shell_bodies(dispatcher);
    register_ingress_bodies(dispatcher);
    register_observability_bodies(dispatcher);
    register_monitoring_bodies(dispatcher);
    register_logstore_settings_bodies(dispatcher);
    register_logstore_query_bodies(dispatcher);
}

} // namespace velor::commands
