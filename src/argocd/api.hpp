// The application requests of an Argo CD instance and the records read from their answers:
// summaries, catalogues (application sets, projects, repositories, clusters), detail, resource
// tree, diff, events, revision metadata and logs. Answers are read leniently: a missing or
// mistyped member takes a fixed default and never fails a command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "argocd/client.hpp"
#include "argocd/concurrent.hpp"
#include "common/json_write.hpp"

namespace velor::argocd {

using common::OrderedJson;
using nlohmann::json;

// ---- lenient readers -----------------------------------------------------------------------

// The value under a path of member names; null where a step is missing or not an object.
const json& json_at(const json& value, std::initializer_list<std::string_view> path);
// Each reader takes whatever json_at returns, so a missing step arrives as null and yields the
// reader's default rather than an error; test_argo_connection uses read_opt_text for the session
// user name.
std::string read_text(const json& value);
std::optional<std::string> read_opt_text(const json& value);
std::vector<std::string> read_text_list(const json& value);
std::map<std::string, std::string> read_text_map(const json& value);
bool read_flag(const json& value);

// ---- summaries -----------------------------------------------------------------------------

struct ArgoAppSource {
    // repo_url and target_revision are plain strings, while path and chart are optional, so an
    // absent path or chart stays distinct from an empty one.
    std::string repo_url;
    std::optional<std::string> path;
    std::optional<std::string> chart;
    std::string target_revision;
    std::string source_type;
    std::vector<std::string> overrides;
};

// One entry per resource touched by an operation; namespace_ has a trailing underscore because
// namespace is a C++ keyword, and the same convention holds in the other records.
struct ArgoOperationResult {
    std::string group, kind, namespace_, name, status, message;
    std::optional<std::string> hook_phase, sync_phase;
};

// activity_order_key reads started_at and finished_at as text and prefers finished_at when both
// are set.
struct ArgoAppOperation {
    std::string phase;
    std::string message;
    std::optional<std::string> started_at, finished_at, revision, initiated_by;
    // These flags default to false, so an operation read without them reports a manual, real,
    // non-pruning run.
    bool automated = false;
    bool dry_run = false;
    bool prune = false;
    std::vector<ArgoOperationResult> results;
};

struct ArgoCondition {
    std::string kind;
    std::string message;
};

// fetch_activity ranks summaries by sync and health (exactly "Synced" and "Healthy" count as
// settled), then by operation times, then by deployed_at.
struct ArgoAppSummary {
    std::string name;
    std::string namespace_;
    std::string project;
    std::map<std::string, std::string> labels;
    std::optional<std::string> created_at;
    std::string sync;
    std::string health;
    std::optional<std::string> health_message;
    std::optional<std::string> revision;
    std::vector<ArgoAppSource> sources;
    std::optional<std::string> dest_server, dest_name, dest_namespace;
    // All three policy flags start false, so a summary whose sync policy is absent reads as fully
    // manual.
    bool auto_sync = false, self_heal = false, auto_prune = false;
    std::vector<std::string> sync_options;
    std::optional<ArgoAppOperation> operation;
    std::optional<std::string> reconciled_at;
    std::vector<std::string> images;
    std::vector<std::string> external_urls;
    std::vector<ArgoCondition> conditions;
    std::optional<std::string> app_set;
    // Counts are unsigned 32-bit and start at zero.
    std::uint32_t resource_count = 0, out_of_sync_count = 0, unhealthy_count = 0;
    bool refreshing = false;
    // activity_order_key takes the last element as the app's time when no operation time is
    // present, so the order of this list matters.
    std::vector<std::string> deployed_at;
};

// known_type is passed in beside the raw source so the caller can supply a type already known from
// elsewhere in the application record.
ArgoAppSource parse_app_source(const json& source, std::string_view known_type);
ArgoAppSummary parse_argo_app(const json& app);
OrderedJson app_source_json(const ArgoAppSource& source);
OrderedJson app_conditions_json(const std::vector<ArgoCondition>& conditions);
OrderedJson app_summary_json(const ArgoAppSummary& summary);
OrderedJson app_summaries_json(const std::vector<ArgoAppSummary>& summaries);

// fetch_activity calls this and then sorts and trims the list itself, so the order returned here
// does not reach the activity feed.
boost::asio::awaitable<Result<std::vector<ArgoAppSummary>>>
list_argo_apps(const ArgoClient& client);

// ---- catalogues ----------------------------------------------------------------------------

struct ArgoCluster {
    // The name and server strings are always present; version and cache_synced_at stay empty
    // optionals when the answer lacks them.
    std::string name;
    std::string server;
    std::optional<std::string> version;
    std::string state;
    std::string message;
    // app_count and resources start at zero.
    std::uint32_t app_count = 0;
    std::uint32_t resources = 0;
    std::optional<std::string> cache_synced_at;
    std::map<std::string, std::string> labels;
    std::optional<std::string> project;
    std::vector<std::string> namespaces;
};

ArgoCluster parse_argo_cluster(const json& item);
OrderedJson argo_cluster_json(const ArgoCluster& cluster);
boost::asio::awaitable<Result<std::vector<ArgoCluster>>>
fetch_argo_clusters(const ArgoClient& client);

// These three readers have the OrderedJson(const json&) shape that fetch_catalogue takes as its
// item reader, so each can be passed to it directly.
OrderedJson parse_app_set(const json& item);
OrderedJson parse_project(const json& item);
OrderedJson parse_repo(const json& item);
std::optional<std::string> generator_kind(const json& value);
std::vector<std::string> read_group_kinds(const json& value);
OrderedJson parse_sync_windows(const json& value);

// The catalogue under "api", "v1", <collection>, each item read by `read`.
boost::asio::awaitable<Result<OrderedJson>> fetch_catalogue(const ArgoClient& client,
                                                            std::string collection,
                                                            OrderedJson (*read)(const json& item));

// ---- detail, tree, diff, events ------------------------------------------------------------

boost::asio::awaitable<Result<OrderedJson>>
fetch_app_detail(const ArgoClient& client, const std::string& namespace_, const std::string& name);
// The orphaned flag comes from the caller rather than the node, so one reader can serve both the
// managed and the orphaned node lists of a tree.
OrderedJson parse_tree_node(const json& node, bool orphaned);
boost::asio::awaitable<Result<OrderedJson>>
fetch_app_tree(const ArgoClient& client, const std::string& namespace_, const std::string& name);

// Returns text rather than JSON, so two states are compared as strings.
std::string normalize_for_diff(const json& state);
boost::asio::awaitable<Result<OrderedJson>>
fetch_app_diff(const ArgoClient& client, const std::string& namespace_, const std::string& name);

// Each event carries its app and app namespace, so events merged from many applications in
// fetch_activity still show where they came from.
struct ArgoAppEvent {
    std::string app;
    std::string app_namespace;
    std::string kind;
    std::string reason;
    std::string message;
    std::optional<std::string> time;
    // Starts at one, so an event read without a count still counts as one occurrence.
    std::uint32_t count = 1;
};

// The namespace and name are passed in to fill app and app_namespace.
ArgoAppEvent parse_app_event(const json& item, const std::string& namespace_,
                             const std::string& name);
OrderedJson app_events_json(const std::vector<ArgoAppEvent>& events);
// Newest first; events without a time last; stable.
void sort_newest_first(std::vector<ArgoAppEvent>& events);
// fetch_activity calls this once per chosen application, under its eight-request limit, and merges
// the results.
boost::asio::awaitable<Result<std::vector<ArgoAppEvent>>>
fetch_app_events(const ArgoClient& client, const std::string& namespace_, const std::string& name);

// ---- revision and logs ---------------------------------------------------------------------

Status check_revision(std::string_view revision);
// The metadata, or null when Argo CD does not give it.
boost::asio::awaitable<Result<OrderedJson>> fetch_revision_meta(const ArgoClient& client,
                                                                const std::string& namespace_,
                                                                const std::string& name,
                                                                const std::string& revision);

// Every filter other than the namespace is optional.
struct ArgoLogQuery {
    std::string namespace_;
    std::optional<std::string> pod, group, kind, resource_name, container;
    // Unsigned, with zero as the default.
    std::uint32_t tail = 0;
};

// Returns a Status rather than a Result, so it only accepts or rejects the query and does not
// rewrite it.
Status check_log_query(const ArgoLogQuery& query);
// The log lines of an answer, skipping lines that are not JSON and the end marker.
OrderedJson parse_log_lines(std::string_view text);
boost::asio::awaitable<Result<OrderedJson>> fetch_app_logs(const ArgoClient& client,
                                                           const std::string& namespace_,
                                                           const std::string& name,
                                                           const ArgoLogQuery& query);

} // namespace velor::argocd
