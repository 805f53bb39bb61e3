// Where the command bodies of each area are registered with the dispatcher. Each area adds
// its function here and calls it from register_bodies.
#pragma once

namespace velor {
class Dispatcher;
}

namespace velor::commands {

// Every body built so far.
void register_bodies(Dispatcher& dispatcher);

// app_info, app_open_repository, update_check, update_install.
void register_app_bodies(Dispatcher& dispatcher);

// audit_recent, audit_sink_get, audit_sink_set, audit_sink_test.
void register_audit_bodies(Dispatcher& dispatcher);

// The ten account commands.
void register_account_bodies(Dispatcher& dispatcher);

// clusters_list, clusters_import, clusters_update, clusters_remove, clusters_reimport,
// clusters_export, clusters_health, cluster_disconnect.
void register_cluster_bodies(Dispatcher& dispatcher);

// kubeconfig_scan, kubeconfig_inspect, kubeconfig_test, kubeconfig_discard.
void register_kubeconfig_bodies(Dispatcher& dispatcher);

// preferences_get, preferences_set, preferences_reset, notes_get, notes_set; the readers of
// the Preferences, Notes and TerminalProfile records.
void register_preferences_bodies(Dispatcher& dispatcher);

// host_folders, host_open_folder, host_info, clipboard_read_text.
void register_host_bodies(Dispatcher& dispatcher);

// file_save_text.
void register_files_bodies(Dispatcher& dispatcher);

// cluster_discovery, resource_list.
void register_resource_bodies(Dispatcher& dispatcher);

// resource_counts, resource_describe, pod_logs, cluster_metrics, node_disks.
void register_view_bodies(Dispatcher& dispatcher);

// The live lists (resource_watch, resource_watch_ack, resource_watch_idle, resource_unwatch)
// and the resource windows (resource_window_watch, _view, _context, _rows).
void register_live_bodies(Dispatcher& dispatcher);

// resource_action, resource_create, resource_apply, scale_memory_list; the ObjectAction reader.
void register_mutate_bodies(Dispatcher& dispatcher);

// secret_reveal, secret_change_key; the SecretKeyChange reader.
void register_secret_bodies(Dispatcher& dispatcher);

// The sixteen Helm commands (releases, changes, repositories, charts, icons).
void register_helm_bodies(Dispatcher& dispatcher);

// news_report, news_cluster, news_mark_read, news_open.
void register_news_bodies(Dispatcher& dispatcher);

// diagnostics_watch, diagnostics_unwatch, health_prefs, health_prefs_save, health_accept,
// health_unaccept, health_accepted; the readers of the HealthPrefs and Acceptance records.
void register_health_bodies(Dispatcher& dispatcher);

// The Argo CD instance commands and argocd_open.
void register_argocd_bodies(Dispatcher& dispatcher);

// The Argo CD application commands and the page-load step that ends their live lists.
void register_argocd_api_bodies(Dispatcher& dispatcher);
// exec_start, exec_input, exec_resize, exec_stop.
void register_exec_bodies(Dispatcher& dispatcher);

// The eight port-forward commands.
void register_forward_bodies(Dispatcher& dispatcher);

// terminal_start, terminal_input, terminal_resize, terminal_stop.
void register_terminal_bodies(Dispatcher& dispatcher);

// node_shell_start, node_shell_stop.
void register_node_shell_bodies(Dispatcher& dispatcher);

// ingress_open.
void register_ingress_bodies(Dispatcher& dispatcher);

// The five observability commands (plan, status, install, remove, progress).
void register_observability_bodies(Dispatcher& dispatcher);

// The six monitoring commands (targets, instant and range queries, alerts, central store).
void register_monitoring_bodies(Dispatcher& dispatcher);
// logstore_settings, logstore_settings_save; the ClusterStores reader.
void register_logstore_settings_bodies(Dispatcher& dispatcher);

// The log-store targets, test and queries; the StoreQuery and EsQuery readers.
void register_logstore_query_bodies(Dispatcher& dispatcher);

} // namespace velor::commands
