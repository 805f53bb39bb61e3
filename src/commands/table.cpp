/*
 * Builds the command table once and hands it out as a read-only span. Each row names a command,
 * its RunMode, a subsystem number, the managed states it receives as StateSpec values and its
 * arguments as ArgSpec values in reading order. The file-local StateSpec constants and ArgSpec
 * helper functions keep the rows short. A row lists a state by the constant whose key matches the
 * command's parameter name, and an argument by a helper that fills in kind, optional flag, record
 * or event name and word list. build_table assembles every row, and command_table keeps the result
 * in a function-local static, so the table is built on the first call and reused afterwards.
 */
#include "commands/table.hpp"

#include <initializer_list>

namespace velor::commands {

namespace {

// States by key. `store`, `settings` and their like name different types in a few commands;
// those commands use the second set below.
const StateSpec runtime{"runtime", StateId::cluster_runtime};
// Each constant pairs a key with the StateId the command receives. The key is the parameter name
// reported when the state was never registered, so a row picks the constant whose key matches its
// own parameter name, not the one matching the type.
const StateSpec registry{"registry", StateId::cluster_registry};
const StateSpec store{"store", StateId::kubeconfig_store};
const StateSpec sessions{"sessions", StateId::import_sessions};
const StateSpec prefs{"prefs", StateId::preferences};
const StateSpec accounts{"accounts", StateId::accounts};
// audit is listed by rows such as resource_action, helm_install and argocd_sync, which also read
// an optional confirmation text.
const StateSpec audit{"audit", StateId::audit_log};
const StateSpec sink{"sink", StateId::audit_sink};
// memory is taken by rows such as resource_action, clusters_remove and scale_memory_list.
const StateSpec memory{"memory", StateId::scale_memory};
// saved and forwards both select saved_forwards. The portforward rows use saved while
// clusters_remove uses forwards, so one state reaches commands under two parameter names.
const StateSpec saved{"saved", StateId::saved_forwards};
const StateSpec forwards{"forwards", StateId::saved_forwards};
// settings and storeSettings both select store_settings. Observability, monitoring and logstore
// rows use settings, while clusters_remove uses storeSettings.
const StateSpec settings{"settings", StateId::store_settings};
const StateSpec store_settings{"storeSettings", StateId::store_settings};
const StateSpec health{"health", StateId::health_settings};
// logStores and stores both select log_stores. The logstore rows use stores, and other rows such
// as cluster_disconnect use logStores.
const StateSpec log_stores{"logStores", StateId::log_stores};
const StateSpec stores{"stores", StateId::log_stores};
const StateSpec monitoring{"monitoring", StateId::monitoring};
// cli and repos select the Helm command-line and repository states. helm_install lists both but
// not runtime, while helm_upgrade lists runtime as well.
const StateSpec cli{"cli", StateId::helm_cli};
const StateSpec repos{"repos", StateId::helm_repos};
const StateSpec argo{"argo", StateId::argocd};
const StateSpec news{"news", StateId::news};

// This set reuses keys from the first set for different states. prefs_store and notes_store carry
// the key "store" like the kubeconfig constant, and health_settings carries "settings" like the
// log store constant. A row must pick by the state it wants: preferences_get lists prefs_store, so
// its "store" parameter is the preferences state, while clusters_export lists store and gets the
// kubeconfig store.
const StateSpec prefs_store{"store", StateId::preferences};
const StateSpec notes_store{"store", StateId::notes};
const StateSpec health_settings{"settings", StateId::health_settings};

// The helpers build an ArgSpec in aggregate order: key, kind, optional, type, words. A helper that
// stops early leaves optional false, type empty and words empty. text takes a JSON string that
// must be present.
ArgSpec text(std::string_view key) {
    return {key, ArgKind::text};
}
// The opt_ helpers differ from their base helper only by setting optional to true. For example,
// opt_text("secret") in audit_sink_set lets the call leave the secret out.
ArgSpec opt_text(std::string_view key) {
    return {key, ArgKind::text, true};
}
// Per ArgKind, u32 accepts 0 to 4,294,967,295. It is used for fields such as subscription,
// session, offset and limit.
ArgSpec u32(std::string_view key) {
    return {key, ArgKind::u32};
}
// helm_export uses opt_u32 so its revision may be omitted.
ArgSpec opt_u32(std::string_view key) {
    return {key, ArgKind::u32, true};
}
// u16 accepts 0 to 65,535, which fits the port, localPort, cols and rows arguments below.
ArgSpec u16(std::string_view key) {
    return {key, ArgKind::u16};
}
// s64 takes a signed whole number and rejects fractions. The logstore series and volume rows read
// their step this way.
ArgSpec s64(std::string_view key) {
    return {key, ArgKind::s64};
}
// f64 accepts any JSON number, so monitoring_query_range's start, end and step may carry
// fractions.
ArgSpec f64(std::string_view key) {
    return {key, ArgKind::f64};
}
// observability_install uses opt_f64 so logBytesPerSec may be absent.
ArgSpec opt_f64(std::string_view key) {
    return {key, ArgKind::f64, true};
}
// flag is a required true or false. opt_flag, used for helm_charts' force, may be absent.
ArgSpec flag(std::string_view key) {
    return {key, ArgKind::boolean};
}
ArgSpec opt_flag(std::string_view key) {
    return {key, ArgKind::boolean, true};
}
// texts takes an array of strings, such as the namespaces of resource_watch, and carries no type
// name.
ArgSpec texts(std::string_view key) {
    return {key, ArgKind::text_list};
}
// rec stores the record name in the type field. For example, rec("patch", "ClusterUpdate") yields
// key "patch", kind record, optional false and type "ClusterUpdate".
ArgSpec rec(std::string_view key, std::string_view name) {
    return {key, ArgKind::record, false, name};
}
ArgSpec opt_rec(std::string_view key, std::string_view name) {
    return {key, ArgKind::record, true, name};
}
// recs is the list form, and its record name applies to each element. For example, each entry of
// clusters_import's items is an ImportItem.
ArgSpec recs(std::string_view key, std::string_view name) {
    return {key, ArgKind::record_list, false, name};
}
// word stores the set's name in type and copies the accepted words, in the given order, into
// words. The call then accepts only one of those strings.
ArgSpec word(std::string_view key, std::string_view name,
             std::initializer_list<std::string_view> words) {
    return {key, ArgKind::word, false, name, words};
}
// any accepts any JSON value, including null when the key is present. resource_create and
// resource_apply take their manifest this way.
ArgSpec any(std::string_view key) {
    return {key, ArgKind::any};
}
// chan puts the event record name in type, and the argument itself arrives as
// "__CHANNEL__:<number>". With the default empty event, type stays empty, as for argocd_watch's
// onEvent, which names no event record.
ArgSpec chan(std::string_view key, std::string_view event = {}) {
    return {key, ArgKind::channel, false, event};
}

// The word sets.
ArgSpec exec_shell(std::string_view key) {
    // Each word-set helper fixes a set name and its words, so every row that uses it shares one
    // name and one list. For example, exec_shell("shell") accepts only "auto", "bash" or "sh".
    return word(key, "ExecShell", {"auto", "bash", "sh"});
}
ArgSpec forward_kind(std::string_view key) {
    return word(key, "ForwardKind", {"service", "pod"});
}
ArgSpec host_folder(std::string_view key) {
    return word(key, "HostFolder", {"data", "kubeconfigs", "logs"});
}
// observability_progress and observability_remove both use stack, so each accepts only "metrics"
// or "logs".
ArgSpec stack(std::string_view key) {
    return word(key, "Stack", {"metrics", "logs"});
}

// These aliases keep each row short. blocking stands for task_blocking, a task that awaits its
// work on the blocking pool.
constexpr RunMode sync = RunMode::sync;
constexpr RunMode task = RunMode::task;
constexpr RunMode blocking = RunMode::task_blocking;

// Returns the rows by value, and command_table calls it once. Each row is {name, mode, subsystem,
// states, args} in CommandSpec field order. Example: portforward_start is a task owned by
// subsystem 9; it receives runtime, registry, store and saved, then reads id, namespace, kind
// ("service" or "pod"), name, port, localPort and https.
std::vector<CommandSpec> build_table() {
    // Rows are grouped by subsystem number, and the group comments name each area. A command with
    // no states or no arguments has an empty list; app_info has both empty. Modes vary within a
    // group: terminal_start is blocking, while terminal_input, terminal_resize and terminal_stop
    // run sync.
    return {
        // Application frame and command dispatch
        {"app_info", sync, 1, {}, {}},
        {"app_open_repository", sync, 1, {}, {}},
        {"update_check", task, 1, {}, {}},
        {"update_install", task, 1, {}, {chan("onProgress", "UpdateProgress")}},

        // Preferences and host integration
        {"preferences_get", task, 2, {prefs_store}, {}},
        {"preferences_set", task, 2, {prefs_store}, {rec("preferences", "Preferences")}},
        {"preferences_reset", task, 2, {prefs_store}, {}},
        {"notes_get", sync, 2, {notes_store}, {}},
        {"notes_set", sync, 2, {notes_store}, {rec("notes", "Notes")}},
        {"file_save_text", blocking, 2, {}, {text("name"), text("extension"), text("content")}},
        {"host_folders", task, 2, {}, {}},
        {"host_open_folder", task, 2, {}, {host_folder("folderId")}},
        {"host_info", blocking, 2, {}, {}},
        {"clipboard_read_text", blocking, 2, {}, {}},

        // Account
        {"account_status", blocking, 3, {accounts}, {}},
        {"account_create_begin",
         blocking,
         3,
         {accounts},
         {text("firstName"), text("lastName"), text("userName"), text("password")}},
        {"account_create_finish", blocking, 3, {accounts}, {text("code")}},
        {"account_sign_in",
         blocking,
         3,
         {accounts},
         {text("userName"), text("password"), text("code")}},
        {"account_sign_out", blocking, 3, {accounts}, {}},
        {"account_recover",
         blocking,
         3,
         {accounts},
         {text("userName"), text("password"), text("recoveryCode")}},
        {"account_reset_password",
         blocking,
         3,
         {accounts},
         {text("userName"), text("recoveryCode"), text("newPassword")}},
        {"account_reset_account", blocking, 3, {accounts}, {}},
        {"account_totp_begin", blocking, 3, {accounts}, {}},
        {"account_totp_finish", blocking, 3, {accounts}, {text("code")}},

        // Audit
        {"audit_recent", sync, 4, {audit}, {u32("limit")}},
        {"audit_sink_get", sync, 4, {sink}, {}},
        {"audit_sink_set", sync, 4, {sink}, {opt_rec("config", "SinkConfig"), opt_text("secret")}},
        {"audit_sink_test", task, 4, {sink}, {rec("config", "SinkConfig"), opt_text("secret")}},

        // Cluster registry and kubeconfig
        {"clusters_list", task, 5, {registry}, {}},
        {"clusters_import",
         task,
         5,
         {sessions, registry, store, prefs},
         {text("sessionId"), recs("items", "ImportItem")}},
        {"clusters_update",
         task,
         5,
         {registry, prefs},
         {text("id"), rec("patch", "ClusterUpdate")}},
        {"clusters_remove",
         task,
         5,
         {runtime, registry, store, memory, log_stores, store_settings, health, forwards},
         {text("id")}},
        {"clusters_reimport",
         task,
         5,
         {runtime, sessions, registry, store, log_stores},
         {text("id"), text("sessionId"), text("context")}},
        {"clusters_export", blocking, 5, {registry, store}, {text("id")}},
        {"clusters_health", task, 5, {runtime, registry, store}, {text("id")}},
        {"cluster_disconnect", task, 5, {runtime, registry, log_stores}, {text("id")}},
        {"kubeconfig_scan", blocking, 5, {registry, prefs}, {}},
        {"kubeconfig_inspect", task, 5, {sessions}, {rec("source", "ImportSource")}},
        {"kubeconfig_test", task, 5, {sessions}, {text("sessionId"), text("context")}},
        {"kubeconfig_discard", task, 5, {sessions}, {text("sessionId")}},

        // Resource views
        {"resource_watch",
         task,
         7,
         {runtime, registry, store},
         {text("id"), rec("target", "WatchTarget"), texts("namespaces"),
          chan("onEvent", "ListEvent")}},
        {"resource_watch_ack", task, 7, {runtime}, {u32("subscription"), u32("seq")}},
        {"resource_watch_idle", task, 7, {runtime}, {u32("subscription"), flag("idle")}},
        {"resource_unwatch", task, 7, {runtime}, {u32("subscription")}},
        {"resource_window_watch",
         task,
         7,
         {runtime, registry, store},
         {text("id"), rec("target", "WatchTarget"), texts("namespaces"), rec("view", "WindowView"),
          rec("context", "WindowContext"), chan("onEvent", "WindowEvent")}},
        {"resource_window_view",
         task,
         7,
         {runtime},
         {u32("subscription"), rec("view", "WindowView")}},
        {"resource_window_context",
         task,
         7,
         {runtime},
         {u32("subscription"), rec("context", "WindowContext")}},
        {"resource_window_rows",
         task,
         7,
         {runtime},
         {u32("subscription"), u32("offset"), u32("limit")}},
        {"resource_list",
         task,
         7,
         {runtime, registry, store},
         {text("id"), rec("target", "WatchTarget"), rec("query", "ListQuery")}},
        {"resource_counts",
         task,
         7,
         {runtime, registry, store},
         {text("id"), recs("targets", "WatchTarget"), texts("namespaces")}},
        {"resource_describe",
         task,
         7,
         {runtime, registry, store},
         {text("id"), rec("target", "WatchTarget"), opt_text("namespace"), text("name")}},
        {"pod_logs",
         task,
         7,
         {runtime, registry, store},
         {text("id"), rec("request", "LogRequest"), chan("onEvent", "LogEvent")}},
        {"cluster_metrics", task, 7, {runtime, registry, store}, {text("id"), texts("namespaces")}},
        {"node_disks", task, 7, {runtime, registry, store}, {text("id")}},
        {"cluster_discovery", task, 7, {runtime, registry, store}, {text("id"), flag("refresh")}},

        // Resource changes
        {"resource_action",
         task,
         8,
         {runtime, registry, store, audit, memory},
         {text("id"), rec("target", "WatchTarget"), opt_text("namespace"), text("name"),
          rec("action", "ObjectAction"), opt_text("confirmation")}},
        {"resource_create",
         task,
         8,
         {runtime, registry, store, audit},
         {text("id"), rec("target", "WatchTarget"), any("manifest"), flag("dryRun"),
          opt_text("confirmation")}},
        {"resource_apply",
         task,
         8,
         {runtime, registry, store, audit},
         {text("id"), rec("target", "WatchTarget"), any("manifest"), flag("dryRun"), flag("force"),
          opt_text("confirmation")}},
        {"secret_reveal",
         task,
         8,
         {runtime, registry, store, audit},
         {text("id"), text("namespace"), text("name"), text("key")}},
        {"secret_change_key",
         task,
         8,
         {runtime, registry, store, audit},
         {text("id"), text("namespace"), text("name"), text("key"),
          rec("change", "SecretKeyChange"), opt_text("confirmation")}},
        {"scale_memory_list", sync, 8, {memory}, {text("id")}},

        // Sessions and port forwarding
        {"exec_start",
         task,
         9,
         {runtime, registry, store},
         {text("id"), text("namespace"), text("pod"), text("container"), exec_shell("shell"),
          u16("cols"), u16("rows"), flag("confirmed"), chan("onEvent", "ShellEvent")}},
        {"exec_input", task, 9, {runtime}, {u32("session"), text("data")}},
        {"exec_resize", task, 9, {runtime}, {u32("session"), u16("cols"), u16("rows")}},
        {"exec_stop", task, 9, {runtime}, {u32("session")}},
        {"terminal_start",
         blocking,
         9,
         {runtime, registry, store},
         {text("id"), opt_text("namespace"), rec("profile", "TerminalProfile"), u16("cols"),
          u16("rows"), chan("onEvent", "ShellEvent")}},
        {"terminal_input", sync, 9, {runtime}, {u32("session"), text("data")}},
        {"terminal_resize", sync, 9, {runtime}, {u32("session"), u16("cols"), u16("rows")}},
        {"terminal_stop", sync, 9, {runtime}, {u32("session")}},
        {"node_shell_start",
         task,
         9,
         {runtime, registry, store, audit},
         {text("id"), text("node"), text("registryPrefix"), u16("cols"), u16("rows"),
          opt_text("confirmation"), chan("onEvent", "ShellEvent")}},
        {"node_shell_stop", task, 9, {runtime, registry, store, audit}, {u32("session")}},
        {"portforward_start",
         task,
         9,
         {runtime, registry, store, saved},
         {text("id"), text("namespace"), forward_kind("kind"), text("name"), u16("port"),
          u16("localPort"), flag("https")}},
        {"portforward_stop", sync, 9, {runtime}, {u32("forward")}},
        {"portforward_list", sync, 9, {runtime}, {}},
        {"portforward_open", sync, 9, {runtime}, {u32("forward")}},
        {"portforward_saved", sync, 9, {runtime, saved}, {text("id")}},
        {"portforward_edit",
         task,
         9,
         {runtime, registry, store, saved},
         {text("entry"), u16("localPort"), flag("https")}},
        {"portforward_resume", task, 9, {runtime, registry, store, saved}, {text("entry")}},
        {"portforward_remove", sync, 9, {runtime, saved}, {texts("entries")}},
        {"ingress_open",
         task,
         9,
         {runtime, registry, store},
         {text("id"), text("namespace"), text("name"), text("url")}},

        // Diagnostics and health
        {"diagnostics_watch",
         task,
         10,
         {runtime, registry, store},
         {text("id"), chan("onEvent", "DiagnosticsEvent")}},
        {"diagnostics_unwatch", task, 10, {runtime}, {u32("subscription")}},
        {"health_prefs", sync, 10, {health_settings}, {}},
        {"health_prefs_save", sync, 10, {health_settings}, {rec("prefs", "HealthPrefs")}},
        {"health_accept",
         sync,
         10,
         {health_settings, registry, audit},
         {text("id"), rec("acceptance", "Acceptance")}},
        {"health_unaccept",
         sync,
         10,
         {health_settings, registry, audit},
         {text("id"), text("acceptance")}},
        {"health_accepted", sync, 10, {health_settings}, {text("id")}},

        // Helm
        {"helm_releases", task, 11, {runtime, registry, store}, {text("id"), texts("namespaces")}},
        {"helm_release",
         task,
         11,
         {runtime, registry, store},
         {text("id"), text("namespace"), text("name")}},
        {"helm_revision",
         task,
         11,
         {runtime, registry, store},
         {text("id"), text("namespace"), text("name"), u32("revision")}},
        {"helm_export",
         blocking,
         11,
         {runtime, registry, store},
         {text("id"), text("namespace"), text("name"), opt_u32("revision"), text("what")}},
        {"helm_install",
         task,
         11,
         {registry, store, audit, cli, repos},
         {text("id"), text("namespace"), text("name"), text("repo"), text("chart"), text("version"),
          text("values"), flag("createNamespace"), flag("dryRun"), opt_text("confirmation")}},
        {"helm_upgrade",
         blocking,
         11,
         {runtime, registry, store, audit, cli, repos},
         {text("id"), text("namespace"), text("name"), text("values"),
          opt_rec("target", "HelmUpgradeTarget"), flag("dryRun"), opt_text("confirmation")}},
        {"helm_uninstall",
         task,
         11,
         {runtime, registry, store, audit, cli},
         {text("id"), text("namespace"), text("name"), opt_text("confirmation")}},
        {"helm_rollback",
         task,
         11,
         {runtime, registry, store, audit, cli},
         {text("id"), text("namespace"), text("name"), u32("revision"), flag("dryRun"),
          opt_text("confirmation")}},
        {"helm_charts", blocking, 11, {repos}, {flag("refresh"), opt_flag("force")}},
        {"helm_chart_versions", task, 11, {repos}, {text("repo"), text("chart")}},
        {"helm_chart_info",
         blocking,
         11,
         {cli, repos},
         {text("repo"), text("chart"), text("version")}},
        {"helm_chart_values",
         task,
         11,
         {cli, repos},
         {text("repo"), text("chart"), text("version")}},
        {"helm_chart_icon", blocking, 11, {repos}, {text("repo"), text("chart")}},
        {"helm_repo_list", task, 11, {repos}, {}},
        {"helm_repo_add", task, 11, {cli, repos}, {rec("repo", "HelmRepoAdd")}},
        {"helm_repo_remove", task, 11, {cli, repos}, {text("name")}},

        // Argo CD
        {"argocd_instances", sync, 12, {argo}, {}},
        {"argocd_instance_test",
         task,
         12,
         {argo},
         {rec("input", "ArgoInstanceInput"), opt_rec("credentials", "ArgoCredentials")}},
        {"argocd_instance_save",
         task,
         12,
         {argo},
         {rec("input", "ArgoInstanceInput"), opt_rec("credentials", "ArgoCredentials")}},
        {"argocd_instance_delete", sync, 12, {argo}, {text("id")}},
        {"argocd_instance_open",
         sync,
         12,
         {argo},
         {text("id"), opt_text("namespace"), opt_text("name")}},
        {"argocd_cluster_link",
         sync,
         12,
         {argo, registry},
         {text("id"), text("server"), opt_text("cluster")}},
        {"argocd_open", sync, 12, {registry}, {text("id"), text("namespace"), text("name")}},
        {"argocd_watch", task, 12, {argo}, {text("id"), chan("onEvent")}},
        {"argocd_unwatch", sync, 12, {argo}, {u32("subscription")}},
        {"argocd_apps", task, 12, {argo}, {text("id")}},
        {"argocd_app", task, 12, {argo}, {text("id"), text("namespace"), text("name")}},
        {"argocd_tree", task, 12, {argo}, {text("id"), text("namespace"), text("name")}},
        {"argocd_diff", task, 12, {argo}, {text("id"), text("namespace"), text("name")}},
        {"argocd_events", task, 12, {argo}, {text("id"), text("namespace"), text("name")}},
        {"argocd_activity", task, 12, {argo}, {text("id")}},
        {"argocd_revision",
         task,
         12,
         {argo},
         {text("id"), text("namespace"), text("name"), text("revision")}},
        {"argocd_logs",
         task,
         12,
         {argo},
         {text("id"), text("namespace"), text("name"), rec("query", "ArgoLogQuery")}},
        {"argocd_app_sets", task, 12, {argo}, {text("id")}},
        {"argocd_projects", task, 12, {argo}, {text("id")}},
        {"argocd_repos", task, 12, {argo}, {text("id")}},
        {"argocd_clusters", task, 12, {argo}, {text("id")}},
        {"argocd_is_prod", task, 12, {argo, registry}, {text("id"), recs("apps", "ArgoAppRef")}},
        {"argocd_sync",
         task,
         12,
         {argo, registry, audit},
         {text("id"), recs("apps", "ArgoAppRef"), rec("options", "ArgoSyncOptions"),
          opt_text("confirmation")}},
        {"argocd_refresh",
         task,
         12,
         {argo},
         {text("id"), recs("apps", "ArgoAppRef"), flag("hard")}},
        {"argocd_terminate",
         task,
         12,
         {argo, registry, audit},
         {text("id"), rec("app", "ArgoAppRef"), opt_text("confirmation")}},
        {"argocd_rollback",
         task,
         12,
         {argo, registry, audit},
         {text("id"), rec("app", "ArgoAppRef"), s64("historyId"), flag("prune"), flag("dryRun"),
          opt_text("confirmation")}},
        {"argocd_sync_policy",
         task,
         12,
         {argo, registry, audit},
         {text("id"), rec("app", "ArgoAppRef"), flag("autoSync"), flag("selfHeal"), flag("prune"),
          opt_text("confirmation")}},

        // Observability and monitoring
        {"observability_plan",
         task,
         13,
         {runtime, registry, store},
         {text("id"), rec("choices", "SetupChoices"), u32("measure")}},
        {"observability_status",
         task,
         13,
         {runtime, registry, store, log_stores, monitoring, settings},
         {text("id")}},
        {"observability_progress",
         task,
         13,
         {runtime, registry, store},
         {text("id"), stack("stack")}},
        {"observability_install",
         task,
         13,
         {runtime, registry, store, audit, cli, log_stores},
         {text("id"), rec("choices", "SetupChoices"), opt_f64("logBytesPerSec"),
          opt_text("confirmation")}},
        {"observability_remove",
         task,
         13,
         {runtime, registry, store, audit, cli, log_stores},
         {text("id"), stack("stack"), flag("deleteData"), opt_text("confirmation")}},
        {"monitoring_targets",
         task,
         13,
         {runtime, registry, store, monitoring, settings},
         {text("id")}},
        {"monitoring_query",
         task,
         13,
         {runtime, registry, store, monitoring, settings},
         {text("id"), rec("target", "PromRef"), recs("queries", "PromQuery")}},
        {"monitoring_query_range",
         task,
         13,
         {runtime, registry, store, monitoring, settings},
         {text("id"), rec("target", "PromRef"), recs("queries", "PromQuery"), f64("start"),
          f64("end"), f64("step")}},
        {"monitoring_alerts",
         task,
         13,
         {runtime, registry, store, monitoring, settings},
         {text("id"), rec("target", "PromRef")}},
        {"monitoring_central_test",
         task,
         13,
         {runtime, registry, store},
         {text("id"), rec("draft", "ClusterStores")}},
        {"monitoring_central_labels",
         task,
         13,
         {runtime, registry, store},
         {text("id"), rec("draft", "ClusterStores"), opt_text("name")}},

        // Log stores
        {"logstore_settings", sync, 14, {settings}, {text("id")}},
        {"logstore_settings_save",
         sync,
         14,
         {settings},
         {text("id"), rec("stores", "ClusterStores")}},
        {"logstore_targets", task, 14, {runtime, registry, store, stores, settings}, {text("id")}},
        {"logstore_test",
         task,
         14,
         {runtime, registry, store, stores},
         {text("id"), text("target"), rec("draft", "ClusterStores")}},
        {"logstore_lines",
         task,
         14,
         {runtime, registry, store, stores, settings},
         {text("id"), text("target"), rec("query", "StoreQuery")}},
        {"logstore_series",
         task,
         14,
         {runtime, registry, store, stores, settings},
         {text("id"), text("target"), text("expr"), text("start"), text("end"), s64("step")}},
        {"logstore_labels",
         task,
         14,
         {runtime, registry, store, stores, settings},
         {text("id"), text("target"), opt_text("name"), text("start"), text("end"),
          opt_rec("draft", "ClusterStores")}},
        {"logstore_es_lines",
         task,
         14,
         {runtime, registry, store, stores, settings},
         {text("id"), text("target"), rec("query", "EsQuery")}},
        {"logstore_es_volume",
         task,
         14,
         {runtime, registry, store, stores, settings},
         {text("id"), text("target"), rec("query", "EsQuery"), s64("step")}},

        // AI assistant engine
        {"ask_chat_send", blocking, 15, {}, {u32("chat"), text("text")}},

        // AI assistant connections and commands
        {"ask_catalog", blocking, 16, {prefs}, {}},
        {"ask_chat_start",
         blocking,
         16,
         {registry, prefs},
         {text("id"), opt_text("namespace"), opt_text("kind"), opt_text("name"), opt_text("model"),
          opt_text("variant"), opt_text("effort"), chan("onEvent", "ChatEvent")}},
        {"ask_chat_configure",
         task,
         16,
         {},
         {u32("chat"), opt_text("variant"), opt_text("effort")}},
        {"ask_chat_stop", task, 16, {}, {u32("chat")}},
        {"ask_pending", task, 16, {}, {}},
        {"ask_decide", blocking, 16, {}, {text("id"), flag("approve"), opt_text("confirmation")}},
        {"ask_claude_info", blocking, 16, {}, {}},
        {"ask_cli_info", blocking, 16, {}, {}},
        {"ask_connect", blocking, 16, {}, {text("id")}},
        {"ask_connect_cancel", sync, 16, {}, {text("id")}},
        {"ask_disconnect", blocking, 16, {}, {text("id")}},
        {"ask_install", blocking, 16, {}, {text("id")}},
        {"ask_model_list", task, 16, {prefs}, {text("model")}},
        {"ask_model_keys", task, 16, {}, {texts("models")}},
        {"ask_model_key_set", task, 16, {}, {text("model"), text("key")}},
        {"ask_model_key_delete", task, 16, {}, {text("model")}},
        {"ask_private_state", task, 16, {}, {}},
        {"ask_private_test", task, 16, {prefs}, {}},
        {"ask_private_secret_set", task, 16, {}, {text("kind"), text("value")}},
        {"ask_private_secret_clear", task, 16, {}, {text("kind")}},
        {"ask_wsl_terminal_start",
         blocking,
         16,
         {runtime, registry, store, prefs},
         {text("id"), opt_text("namespace"), text("distro"), u16("cols"), u16("rows"),
          chan("onEvent", "ShellEvent")}},

        // News
        {"news_report", task, 17, {prefs, news}, {flag("force")}},
        {"news_cluster", task, 17, {runtime, registry, store, prefs, news}, {text("id")}},
        {"news_mark_read", task, 17, {news}, {texts("ids")}},
        {"news_open", task, 17, {news}, {text("id")}},
    };
}

} // namespace

// Maps each RunMode enumerator to the label given in the header, with "task+blocking" naming
// task_blocking.
std::string_view run_mode_name(RunMode mode) {
    switch (mode) {
    case RunMode::sync:
        return "sync";
    case RunMode::task:
        return "task";
    case RunMode::task_blocking:
        return "task+blocking";
    }
    // Reached only when mode holds a value outside the declared enumerators, such as one cast from
    // an arbitrary byte. Such a value is labelled "task".
    return "task";
}

std::span<const CommandSpec> command_table() {
    // build_table fills this function-local static on the first call, with initialization that is
    // thread-safe under C++ rules. It lives until program exit, so the returned span stays valid
    // for every caller and always shows the same rows.
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

} // namespace velor::commands
