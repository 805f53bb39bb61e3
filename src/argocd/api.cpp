/*
 * Turns answers from the Argo CD REST API into the app's records and into ordered JSON for the
 * front end. Every reader goes through json_at and the read_* helpers, which yield empty text,
 * empty lists, nullopt or false instead of failing on missing keys or wrong types. A partial or
 * odd answer therefore still produces a complete record with default values. The fetch_*
 * coroutines build a path under api/v1, await the request, and map the answer's items through the
 * parse_* functions. Request errors are passed on, except where fetch_app_detail and
 * fetch_revision_meta soften some of them. Per-application calls send the application's namespace
 * as appNamespace.
 */
#include "argocd/api.hpp"

#include <algorithm>
#include <limits>

#include "common/json_read.hpp"
#include "common/utf8.hpp"
#include "common/yaml.hpp"
#include "kube/target.hpp"

namespace velor::argocd {

namespace {

// json_at returns a reference, so a failed lookup needs an object that outlives the call; this one
// static null is shared by every miss.
const json null_value = nullptr;

// Accepts unsigned and non-negative signed integers up to 2^32-1. Floats, negatives, larger values
// and non-numbers all read as 0. Example: 70000 gives 70000, while -3 and 4294967296 both give 0.
std::uint32_t read_u32(const json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xffffffffULL)
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0 && v <= 0xffffffffLL)
            return static_cast<std::uint32_t>(v);
    }
    return 0;
}

OrderedJson texts_json(const std::vector<std::string>& texts) {
    return OrderedJson(texts);
}

// The std::map is walked in key order, so labels are added in sorted key order, whatever order the
// answer had.
OrderedJson map_json(const std::map<std::string, std::string>& map) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, v] : map)
        out[k] = v;
    return out;
}

// Reads the "items" of a list answer into records.
template <class Read> OrderedJson read_items(const json& answer, Read read) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : argo_items(answer))
        out.push_back(read(item));
    return out;
}

// Builds the segments api/v1/applications/<name>/<more...>. Example: app_path("web", "revisions",
// "abc", "metadata") yields the revision metadata path for application web.
template <class... More> Segments app_path(const std::string& name, More&&... more) {
    return segments("api", "v1", "applications", name, std::forward<More>(more)...);
}

QueryPairs app_query(const std::string& namespace_) {
    return {{"appNamespace", namespace_}};
}

// Reads one operationState object. The revision comes from syncResult and falls back to
// operation.sync.revision when that is missing or empty. The automated, dryRun and prune flags are
// true only for a literal JSON true; a string "true" or a missing key gives false.
ArgoAppOperation parse_operation(const json& state) {
    ArgoAppOperation op;
    op.phase = read_text(json_at(state, {"phase"}));
    op.message = read_text(json_at(state, {"message"}));
    op.started_at = read_opt_text(json_at(state, {"startedAt"}));
    op.finished_at = read_opt_text(json_at(state, {"finishedAt"}));
    op.revision = read_opt_text(json_at(state, {"syncResult", "revision"}));
    if (!op.revision)
        op.revision = read_opt_text(json_at(state, {"operation", "sync", "revision"}));
    op.initiated_by = read_opt_text(json_at(state, {"operation", "initiatedBy", "username"}));
    op.automated = json_at(state, {"operation", "initiatedBy", "automated"}) == json(true);
    op.dry_run = json_at(state, {"operation", "sync", "dryRun"}) == json(true);
    op.prune = json_at(state, {"operation", "sync", "prune"}) == json(true);
    // Each syncResult resource becomes one result, with missing fields read as "" and missing hook
    // and sync phases as nullopt.
    const auto& resources = json_at(state, {"syncResult", "resources"});
    if (resources.is_array())
        for (const auto& r : resources)
            op.results.push_back(
                {read_text(json_at(r, {"group"})), read_text(json_at(r, {"kind"})),
                 read_text(json_at(r, {"namespace"})), read_text(json_at(r, {"name"})),
                 read_text(json_at(r, {"status"})), read_text(json_at(r, {"message"})),
                 read_opt_text(json_at(r, {"hookPhase"})),
                 read_opt_text(json_at(r, {"syncPhase"}))});
    return op;
}

// The keys and their order here are the shape the front end receives. Each sync result becomes an
// object with the same eight keys.
OrderedJson operation_json(const ArgoAppOperation& op) {
    OrderedJson results = OrderedJson::array();
    for (const auto& r : op.results)
        results.push_back(common::OrderedObject()
                              .add("group", r.group)
                              .add("kind", r.kind)
                              .add("namespace", r.namespace_)
                              .add("name", r.name)
                              .add("status", r.status)
                              .add("message", r.message)
                              .add("hookPhase", r.hook_phase)
                              .add("syncPhase", r.sync_phase)
                              .value());
    return common::OrderedObject()
        .add("phase", op.phase)
        .add("message", op.message)
        .add("startedAt", op.started_at)
        .add("finishedAt", op.finished_at)
        .add("revision", op.revision)
        .add("initiatedBy", op.initiated_by)
        .add("automated", op.automated)
        .add("dryRun", op.dry_run)
        .add("prune", op.prune)
        .add("results", std::move(results))
        .value();
}

// With only_true set, a condition is kept only if its status is exactly the string "True". App
// summaries pass false and keep all conditions, while ApplicationSets pass true. Input that is not
// an array yields an empty list.
std::vector<ArgoCondition> parse_conditions(const json& value, bool only_true) {
    std::vector<ArgoCondition> out;
    if (!value.is_array())
        return out;
    for (const auto& c : value) {
        if (only_true && json_at(c, {"status"}) != json("True"))
            continue;
        out.push_back({read_text(json_at(c, {"type"})), read_text(json_at(c, {"message"}))});
    }
    return out;
}

} // namespace

// ---- lenient readers -----------------------------------------------------------------------

const json& json_at(const json& value, std::initializer_list<std::string_view> path) {
    // Takes one key per step. Reaching a non-object or a missing key ends at the shared null, so
    // json_at(v, {"a", "b"}) on {"a": 5} is null rather than an error. An empty path returns value
    // itself.
    const json* at = &value;
    for (auto key : path) {
        if (!at->is_object())
            return null_value;
        auto it = at->find(key);
        if (it == at->end())
            return null_value;
        at = &*it;
    }
    return *at;
}

std::string read_text(const json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// An empty string counts as absent. Later value_or defaults such as "Unknown", "HEAD" or "default"
// therefore also replace empty text.
std::optional<std::string> read_opt_text(const json& value) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty())
        return value.get<std::string>();
    return std::nullopt;
}

// Non-string elements are skipped, not converted. Example: ["a", 1, "b"] gives {"a", "b"}.
std::vector<std::string> read_text_list(const json& value) {
    std::vector<std::string> out;
    if (value.is_array())
        for (const auto& element : value)
            if (element.is_string())
                out.push_back(element.get<std::string>());
    return out;
}

// Keys whose value is not a string are dropped, so {"tier": "web", "n": 2} keeps only tier.
std::map<std::string, std::string> read_text_map(const json& value) {
    std::map<std::string, std::string> out;
    if (value.is_object())
        for (const auto& [key, element] : value.items())
            if (element.is_string())
                out[key] = element.get<std::string>();
    return out;
}

// Only a JSON boolean true gives true. The string "true" and the number 1 both give false.
bool read_flag(const json& value) {
    return value.is_boolean() && value.get<bool>();
}

// ---- summaries -----------------------------------------------------------------------------

ArgoAppSource parse_app_source(const json& source, std::string_view known_type) {
    // Each Helm parameter becomes a "name=value" override; for example, {name: "replicas", value:
    // "3"} gives "replicas=3". Kustomize image strings are appended after them. Parameters are
    // read only when helm is an object and parameters is an array.
    ArgoAppSource out;
    const auto& parameters = json_at(source, {"helm", "parameters"});
    if (json_at(source, {"helm"}).is_object() && parameters.is_array())
        for (const auto& p : parameters)
            out.overrides.push_back(read_text(json_at(p, {"name"})) + "=" +
                                    read_text(json_at(p, {"value"})));
    for (auto& image : read_text_list(json_at(source, {"kustomize", "images"})))
        out.overrides.push_back(std::move(image));
    // A known_type from the caller wins. Otherwise the type is guessed in this order: a chart
    // string or helm block means Helm, then kustomize, then plugin, and Directory when none is
    // present.
    if (!known_type.empty())
        out.source_type = std::string(known_type);
    else if (json_at(source, {"chart"}).is_string() || json_at(source, {"helm"}).is_object())
        out.source_type = "Helm";
    else if (json_at(source, {"kustomize"}).is_object())
        out.source_type = "Kustomize";
    else if (json_at(source, {"plugin"}).is_object())
        out.source_type = "Plugin";
    else
        out.source_type = "Directory";
    out.repo_url = read_text(json_at(source, {"repoURL"}));
    out.path = read_opt_text(json_at(source, {"path"}));
    out.chart = read_opt_text(json_at(source, {"chart"}));
    // A missing or empty targetRevision is reported as HEAD.
    out.target_revision = read_opt_text(json_at(source, {"targetRevision"})).value_or("HEAD");
    return out;
}

ArgoAppSummary parse_argo_app(const json& app) {
    ArgoAppSummary s;
    s.name = read_text(json_at(app, {"metadata", "name"}));
    s.namespace_ = read_text(json_at(app, {"metadata", "namespace"}));
    s.project = read_opt_text(json_at(app, {"spec", "project"})).value_or("default");
    s.labels = read_text_map(json_at(app, {"metadata", "labels"}));
    s.created_at = read_opt_text(json_at(app, {"metadata", "creationTimestamp"}));
    s.sync = read_opt_text(json_at(app, {"status", "sync", "status"})).value_or("Unknown");
    s.health = read_opt_text(json_at(app, {"status", "health", "status"})).value_or("Unknown");
    s.health_message = read_opt_text(json_at(app, {"status", "health", "message"}));
    s.revision = read_opt_text(json_at(app, {"status", "sync", "revision"}));
    // When sync.revision is missing or empty, the first entry of sync.revisions is used instead;
    // with neither, revision stays nullopt.
    if (!s.revision) {
        auto revisions = read_text_list(json_at(app, {"status", "sync", "revisions"}));
        if (!revisions.empty())
            s.revision = revisions.front();
    }
    // A nonempty spec.sources list takes precedence over spec.source. Only the single-source
    // branch passes status.sourceType, so each entry of a list guesses its own type.
    const auto& sources = json_at(app, {"spec", "sources"});
    if (sources.is_array() && !sources.empty()) {
        for (const auto& source : sources)
            s.sources.push_back(parse_app_source(source, ""));
    } else {
        s.sources.push_back(parse_app_source(json_at(app, {"spec", "source"}),
                                             read_text(json_at(app, {"status", "sourceType"}))));
    }
    s.dest_server = read_opt_text(json_at(app, {"spec", "destination", "server"}));
    s.dest_name = read_opt_text(json_at(app, {"spec", "destination", "name"}));
    s.dest_namespace = read_opt_text(json_at(app, {"spec", "destination", "namespace"}));
    const auto& automated = json_at(app, {"spec", "syncPolicy", "automated"});
    // Auto sync holds when automated is an object and its enabled is anything but a literal false,
    // so an empty automated block counts as on. Self heal and auto prune are reported only under
    // auto sync, even if their flags are set.
    s.auto_sync = automated.is_object() && json_at(automated, {"enabled"}) != json(false);
    s.self_heal = s.auto_sync && json_at(automated, {"selfHeal"}) == json(true);
    s.auto_prune = s.auto_sync && json_at(automated, {"prune"}) == json(true);
    s.sync_options = read_text_list(json_at(app, {"spec", "syncPolicy", "syncOptions"}));
    const auto& operation = json_at(app, {"status", "operationState"});
    if (operation.is_object())
        s.operation = parse_operation(operation);
    s.reconciled_at = read_opt_text(json_at(app, {"status", "reconciledAt"}));
    s.images = read_text_list(json_at(app, {"status", "summary", "images"}));
    s.external_urls = read_text_list(json_at(app, {"status", "summary", "externalURLs"}));
    s.conditions = parse_conditions(json_at(app, {"status", "conditions"}), false);
    // The first owner of kind ApplicationSet names the app's set; any later such owner is ignored.
    const auto& owners = json_at(app, {"metadata", "ownerReferences"});
    if (owners.is_array())
        for (const auto& owner : owners)
            if (json_at(owner, {"kind"}) == json("ApplicationSet")) {
                s.app_set = read_opt_text(json_at(owner, {"name"}));
                break;
            }
    // resource_count counts every entry, out_of_sync_count counts status OutOfSync, and
    // unhealthy_count counts health Missing or Degraded. Example: one resource that is OutOfSync
    // and Healthy plus one that is Synced and Degraded gives 2, 1 and 1.
    const auto& resources = json_at(app, {"status", "resources"});
    if (resources.is_array()) {
        s.resource_count = static_cast<std::uint32_t>(resources.size());
        for (const auto& r : resources) {
            if (json_at(r, {"status"}) == json("OutOfSync"))
                ++s.out_of_sync_count;
            const auto& health = json_at(r, {"health", "status"});
            if (health == json("Missing") || health == json("Degraded"))
                ++s.unhealthy_count;
        }
    }
    // Refreshing means the refresh annotation is present as a string; its value is not looked at.
    s.refreshing =
        json_at(app, {"metadata", "annotations", "argocd.argoproj.io/refresh"}).is_string();
    // deployed_at keeps the history's order and skips entries that have no nonempty deployedAt.
    const auto& history = json_at(app, {"status", "history"});
    if (history.is_array())
        for (const auto& entry : history)
            if (auto at = read_opt_text(json_at(entry, {"deployedAt"})))
                s.deployed_at.push_back(std::move(*at));
    return s;
}

OrderedJson app_source_json(const ArgoAppSource& source) {
    return common::OrderedObject()
        .add("repoUrl", source.repo_url)
        .add("path", source.path)
        .add("chart", source.chart)
        .add("targetRevision", source.target_revision)
        .add("sourceType", source.source_type)
        .add("overrides", texts_json(source.overrides))
        .value();
}

OrderedJson app_conditions_json(const std::vector<ArgoCondition>& conditions) {
    OrderedJson out = OrderedJson::array();
    for (const auto& c : conditions)
        out.push_back(
            common::OrderedObject().add("kind", c.kind).add("message", c.message).value());
    return out;
}

// The sources array is built first so it can be moved into the object at its fixed position.
OrderedJson app_summary_json(const ArgoAppSummary& s) {
    OrderedJson sources = OrderedJson::array();
    for (const auto& source : s.sources)
        sources.push_back(app_source_json(source));
    common::OrderedObject out;
    out.add("name", s.name)
        .add("namespace", s.namespace_)
        .add("project", s.project)
        .add("labels", map_json(s.labels))
        .add("createdAt", s.created_at)
        .add("sync", s.sync)
        .add("health", s.health)
        .add("healthMessage", s.health_message)
        .add("revision", s.revision)
        .add("sources", std::move(sources))
        .add("destServer", s.dest_server)
        .add("destName", s.dest_name)
        .add("destNamespace", s.dest_namespace)
        .add("autoSync", s.auto_sync)
        .add("selfHeal", s.self_heal)
        .add("autoPrune", s.auto_prune)
        .add("syncOptions", texts_json(s.sync_options));
    // An absent operation is written as an explicit null, so the operation key is always present.
    if (s.operation)
        out.add("operation", operation_json(*s.operation));
    else
        out.add("operation", nullptr);
    out.add("reconciledAt", s.reconciled_at)
        .add("images", texts_json(s.images))
        .add("externalUrls", texts_json(s.external_urls))
        .add("conditions", app_conditions_json(s.conditions))
        .add("appSet", s.app_set)
        .add("resourceCount", s.resource_count)
        .add("outOfSyncCount", s.out_of_sync_count)
        .add("unhealthyCount", s.unhealthy_count)
        .add("refreshing", s.refreshing)
        .add("deployedAt", texts_json(s.deployed_at));
    return std::move(out).value();
}

OrderedJson app_summaries_json(const std::vector<ArgoAppSummary>& summaries) {
    OrderedJson out = OrderedJson::array();
    for (const auto& s : summaries)
        out.push_back(app_summary_json(s));
    return out;
}

boost::asio::awaitable<Result<std::vector<ArgoAppSummary>>>
list_argo_apps(const ArgoClient& client) {
    auto answer = co_await argo_json_request(client, "GET", segments("api", "v1", "applications"));
    if (!answer.ok())
        co_return std::move(answer).error();
    std::vector<ArgoAppSummary> apps;
    for (const auto& item : argo_items(*answer))
        apps.push_back(parse_argo_app(item));
    co_return apps;
}

// ---- catalogues ----------------------------------------------------------------------------

ArgoCluster parse_argo_cluster(const json& item) {
    // Cluster fields are read from both the info block and the item's top level, preferring info.
    ArgoCluster c;
    const auto& info = json_at(item, {"info"});
    const auto& inner = json_at(info, {"connectionState"});
    // The connection state is taken from info.connectionState when its status is a string.
    // Otherwise the item's own connectionState is used, and a missing status there reads as
    // Unknown.
    const auto& state =
        json_at(inner, {"status"}).is_string() ? inner : json_at(item, {"connectionState"});
    c.name = read_text(json_at(item, {"name"}));
    c.server = read_text(json_at(item, {"server"}));
    // The server version prefers info.serverVersion and falls back to the top-level serverVersion.
    c.version = read_opt_text(json_at(info, {"serverVersion"}));
    if (!c.version)
        c.version = read_opt_text(json_at(item, {"serverVersion"}));
    c.state = read_opt_text(json_at(state, {"status"})).value_or("Unknown");
    c.message = read_text(json_at(state, {"message"}));
    // The counts go through read_u32, so a missing, negative or out-of-range number shows as 0.
    c.app_count = read_u32(json_at(info, {"applicationsCount"}));
    c.resources = read_u32(json_at(info, {"cacheInfo", "resourcesCount"}));
    c.cache_synced_at = read_opt_text(json_at(info, {"cacheInfo", "lastCacheSyncTime"}));
    c.labels = read_text_map(json_at(item, {"labels"}));
    c.project = read_opt_text(json_at(item, {"project"}));
    c.namespaces = read_text_list(json_at(item, {"namespaces"}));
    return c;
}

OrderedJson argo_cluster_json(const ArgoCluster& c) {
    return common::OrderedObject()
        .add("name", c.name)
        .add("server", c.server)
        .add("version", c.version)
        .add("state", c.state)
        .add("message", c.message)
        .add("appCount", c.app_count)
        .add("resources", c.resources)
        .add("cacheSyncedAt", c.cache_synced_at)
        .add("labels", map_json(c.labels))
        .add("project", c.project)
        .add("namespaces", texts_json(c.namespaces))
        .value();
}

boost::asio::awaitable<Result<std::vector<ArgoCluster>>>
fetch_argo_clusters(const ArgoClient& client) {
    auto answer = co_await argo_json_request(client, "GET", segments("api", "v1", "clusters"));
    if (!answer.ok())
        co_return std::move(answer).error();
    std::vector<ArgoCluster> clusters;
    for (const auto& item : argo_items(*answer))
        clusters.push_back(parse_argo_cluster(item));
    co_return clusters;
}

// A generator's kind is its first key, so {"git": {...}} gives "git". Which key comes first
// follows the object's own iteration order. An empty object or a non-object gives none.
std::optional<std::string> generator_kind(const json& value) {
    if (!value.is_object() || value.empty())
        return std::nullopt;
    return value.begin().key();
}

// Each entry becomes "group/kind", with an empty group written as core. Example: {kind:
// "Namespace"} gives "core/Namespace".
std::vector<std::string> read_group_kinds(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array())
        return out;
    for (const auto& element : value) {
        auto group = read_text(json_at(element, {"group"}));
        out.push_back((group.empty() ? std::string("core") : group) + "/" +
                      read_text(json_at(element, {"kind"})));
    }
    return out;
}

// Input that is not an array yields an empty array. manualSync is true only for a literal true,
// and the missing lists become empty arrays.
OrderedJson parse_sync_windows(const json& value) {
    OrderedJson out = OrderedJson::array();
    if (!value.is_array())
        return out;
    for (const auto& w : value)
        out.push_back(
            common::OrderedObject()
                .add("kind", read_text(json_at(w, {"kind"})))
                .add("schedule", read_text(json_at(w, {"schedule"})))
                .add("duration", read_text(json_at(w, {"duration"})))
                .add("manualSync", read_flag(json_at(w, {"manualSync"})))
                .add("applications", texts_json(read_text_list(json_at(w, {"applications"}))))
                .add("namespaces", texts_json(read_text_list(json_at(w, {"namespaces"}))))
                .add("clusters", texts_json(read_text_list(json_at(w, {"clusters"}))))
                .value());
    return out;
}

OrderedJson parse_app_set(const json& item) {
    std::vector<std::string> generators;
    // Generators that are not objects, or that are empty objects, add no kind to the list.
    const auto& list = json_at(item, {"spec", "generators"});
    if (list.is_array())
        for (const auto& g : list)
            if (g.is_object())
                if (auto kind = generator_kind(g))
                    generators.push_back(*kind);
    const auto& tmpl = json_at(item, {"spec", "template", "spec"});
    OrderedJson source = nullptr;
    if (json_at(tmpl, {"source"}).is_object())
        source = app_source_json(parse_app_source(json_at(tmpl, {"source"}), ""));
    // templateDest is "<name or server> / <namespace>", with the name preferred. Example: name
    // "prod" and namespace "web" give "prod / web". With neither a name nor a server it stays
    // empty, even if a namespace is set.
    std::string dest;
    auto dest_id = read_opt_text(json_at(tmpl, {"destination", "name"}));
    if (!dest_id)
        dest_id = read_opt_text(json_at(tmpl, {"destination", "server"}));
    if (dest_id)
        dest = *dest_id + " / " + read_text(json_at(tmpl, {"destination", "namespace"}));
    // The generated apps are the names of status.resources, in the answer's order.
    std::vector<std::string> apps;
    const auto& resources = json_at(item, {"status", "resources"});
    if (resources.is_array())
        for (const auto& r : resources)
            apps.push_back(read_text(json_at(r, {"name"})));
    return common::OrderedObject()
        .add("name", read_text(json_at(item, {"metadata", "name"})))
        .add("namespace", read_text(json_at(item, {"metadata", "namespace"})))
        .add("generators", texts_json(generators))
        .add("project", read_text(json_at(tmpl, {"project"})))
        .add("templateName", read_text(json_at(item, {"spec", "template", "metadata", "name"})))
        .add("templateSource", std::move(source))
        .add("templateDest", dest)
        .add("conditions",
             app_conditions_json(parse_conditions(json_at(item, {"status", "conditions"}), true)))
        .add("apps", texts_json(apps))
        .add("createdAt", read_opt_text(json_at(item, {"metadata", "creationTimestamp"})))
        .value();
}

OrderedJson parse_project(const json& item) {
    const auto& spec = json_at(item, {"spec"});
    OrderedJson destinations = OrderedJson::array();
    if (const auto& d = json_at(spec, {"destinations"}); d.is_array())
        for (const auto& e : d)
            destinations.push_back(common::OrderedObject()
                                       .add("server", read_opt_text(json_at(e, {"server"})))
                                       .add("name", read_opt_text(json_at(e, {"name"})))
                                       .add("namespace", read_text(json_at(e, {"namespace"})))
                                       .value());
    // Each role reports only its number of policies, not their text, along with its groups.
    OrderedJson roles = OrderedJson::array();
    if (const auto& r = json_at(spec, {"roles"}); r.is_array())
        for (const auto& e : r)
            roles.push_back(
                common::OrderedObject()
                    .add("name", read_text(json_at(e, {"name"})))
                    .add("description", read_text(json_at(e, {"description"})))
                    .add("policies", static_cast<std::uint32_t>(
                                         read_text_list(json_at(e, {"policies"})).size()))
                    .add("groups", texts_json(read_text_list(json_at(e, {"groups"}))))
                    .value());
    return common::OrderedObject()
        .add("name", read_text(json_at(item, {"metadata", "name"})))
        .add("description", read_text(json_at(spec, {"description"})))
        .add("sourceRepos", texts_json(read_text_list(json_at(spec, {"sourceRepos"}))))
        .add("destinations", std::move(destinations))
        .add("clusterAllow",
             texts_json(read_group_kinds(json_at(spec, {"clusterResourceWhitelist"}))))
        .add("namespaceDeny",
             texts_json(read_group_kinds(json_at(spec, {"namespaceResourceBlacklist"}))))
        .add("roles", std::move(roles))
        .add("syncWindows", parse_sync_windows(json_at(spec, {"syncWindows"})))
        .value();
}

// kind defaults to git when type is missing or empty, and state defaults to Unknown.
OrderedJson parse_repo(const json& item) {
    return common::OrderedObject()
        .add("url", read_text(json_at(item, {"repo"})))
        .add("name", read_opt_text(json_at(item, {"name"})))
        .add("kind", read_opt_text(json_at(item, {"type"})).value_or("git"))
        .add("project", read_opt_text(json_at(item, {"project"})))
        .add("state",
             read_opt_text(json_at(item, {"connectionState", "status"})).value_or("Unknown"))
        .add("message", read_text(json_at(item, {"connectionState", "message"})))
        .add("checkedAt", read_opt_text(json_at(item, {"connectionState", "attemptedAt"})))
        .value();
}

// Shared fetch for the catalogue lists. collection is the single segment under api/v1, and read
// maps each item of the answer. The caller chooses the pair, such as parse_project with its
// collection.
boost::asio::awaitable<Result<OrderedJson>> fetch_catalogue(const ArgoClient& client,
                                                            std::string collection,
                                                            OrderedJson (*read)(const json& item)) {
    auto answer =
        co_await argo_json_request(client, "GET", segments("api", "v1", std::move(collection)));
    if (!answer.ok())
        co_return std::move(answer).error();
    co_return read_items(*answer, read);
}

// ---- detail and tree -----------------------------------------------------------------------

namespace {

OrderedJson parse_history(const json& entry) {
    // The id is kept only when it is an integer that fits in int64. A larger unsigned value, a
    // float or a missing id gives 0.
    std::int64_t id = 0;
    const auto& raw_id = json_at(entry, {"id"});
    if (raw_id.is_number_integer() &&
        (!raw_id.is_number_unsigned() ||
         raw_id.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        id = raw_id.get<std::int64_t>();
    // The revision falls back to the first of revisions and then to "", so the dereference below
    // always has a value.
    auto revision = read_opt_text(json_at(entry, {"revision"}));
    if (!revision) {
        auto revisions = read_text_list(json_at(entry, {"revisions"}));
        revision = revisions.empty() ? std::string() : revisions.front();
    }
    OrderedJson source = nullptr;
    if (json_at(entry, {"source"}).is_object())
        source = app_source_json(parse_app_source(json_at(entry, {"source"}), ""));
    return common::OrderedObject()
        .add("id", id)
        .add("revision", *revision)
        .add("deployedAt", read_opt_text(json_at(entry, {"deployedAt"})))
        .add("deployStartedAt", read_opt_text(json_at(entry, {"deployStartedAt"})))
        .add("source", std::move(source))
        .add("initiatedBy", read_opt_text(json_at(entry, {"initiatedBy", "username"})))
        .add("automated", read_flag(json_at(entry, {"initiatedBy", "automated"})))
        .value();
}

// sync defaults to Unknown, while health and its message stay null when absent.
OrderedJson parse_managed_resource(const json& r) {
    return common::OrderedObject()
        .add("group", read_text(json_at(r, {"group"})))
        .add("version", read_text(json_at(r, {"version"})))
        .add("kind", read_text(json_at(r, {"kind"})))
        .add("namespace", read_text(json_at(r, {"namespace"})))
        .add("name", read_text(json_at(r, {"name"})))
        .add("sync", read_opt_text(json_at(r, {"status"})).value_or("Unknown"))
        .add("health", read_opt_text(json_at(r, {"health", "status"})))
        .add("healthMessage", read_opt_text(json_at(r, {"health", "message"})))
        .add("hook", read_flag(json_at(r, {"hook"})))
        .add("requiresPruning", read_flag(json_at(r, {"requiresPruning"})))
        .value();
}

} // namespace

boost::asio::awaitable<Result<OrderedJson>>
fetch_app_detail(const ArgoClient& client, const std::string& namespace_, const std::string& name) {
    // The application and its sync windows are requested together. Only a failure of the
    // application request fails this call.
    auto [app, windows] = co_await run_both(
        argo_json_request(client, "GET", app_path(name), app_query(namespace_)),
        argo_json_request(client, "GET", app_path(name, "syncwindows"), app_query(namespace_)));
    if (!app.ok())
        co_return std::move(app).error();
    // A failed window request leaves the answer null. activeWindows then stays empty and canSync
    // stays true.
    const json window_answer = windows.ok() ? std::move(windows).value() : json(nullptr);
    OrderedJson history = OrderedJson::array();
    // History is emitted in the reverse of the answer's order, so the answer's last entry comes
    // first.
    if (const auto& h = json_at(*app, {"status", "history"}); h.is_array())
        for (auto it = h.rbegin(); it != h.rend(); ++it)
            history.push_back(parse_history(*it));
    OrderedJson resources = OrderedJson::array();
    if (const auto& r = json_at(*app, {"status", "resources"}); r.is_array())
        for (const auto& element : r)
            resources.push_back(parse_managed_resource(element));
    bool can_sync = true;
    OrderedJson active = OrderedJson::array();
    if (window_answer.is_object()) {
        active = parse_sync_windows(json_at(window_answer, {"activeWindows"}));
        // canSync changes only when the answer holds a boolean; any other value leaves it true.
        if (const auto& c = json_at(window_answer, {"canSync"}); c.is_boolean())
            can_sync = c.get<bool>();
    }
    co_return common::OrderedObject()
        .add("app", app_summary_json(parse_argo_app(*app)))
        .add("resources", std::move(resources))
        .add("history", std::move(history))
        .add("activeWindows", std::move(active))
        .add("canSync", can_sync)
        .value();
}

// parents lists the uid of each parentRef, and each info line becomes "name: value". Example:
// {name: "Node", value: "n1"} gives "Node: n1".
OrderedJson parse_tree_node(const json& node, bool orphaned) {
    std::vector<std::string> parents;
    if (const auto& refs = json_at(node, {"parentRefs"}); refs.is_array())
        for (const auto& ref : refs)
            parents.push_back(read_text(json_at(ref, {"uid"})));
    std::vector<std::string> info;
    if (const auto& lines = json_at(node, {"info"}); lines.is_array())
        for (const auto& line : lines)
            info.push_back(read_text(json_at(line, {"name"})) + ": " +
                           read_text(json_at(line, {"value"})));
    return common::OrderedObject()
        .add("uid", read_text(json_at(node, {"uid"})))
        .add("group", read_text(json_at(node, {"group"})))
        .add("version", read_text(json_at(node, {"version"})))
        .add("kind", read_text(json_at(node, {"kind"})))
        .add("namespace", read_text(json_at(node, {"namespace"})))
        .add("name", read_text(json_at(node, {"name"})))
        .add("parents", texts_json(parents))
        .add("health", read_opt_text(json_at(node, {"health", "status"})))
        .add("healthMessage", read_opt_text(json_at(node, {"health", "message"})))
        .add("info", texts_json(info))
        .add("images", texts_json(read_text_list(json_at(node, {"images"}))))
        .add("createdAt", read_opt_text(json_at(node, {"createdAt"})))
        .add("orphaned", orphaned)
        .value();
}

boost::asio::awaitable<Result<OrderedJson>>
fetch_app_tree(const ArgoClient& client, const std::string& namespace_, const std::string& name) {
    auto answer = co_await argo_json_request(client, "GET", app_path(name, "resource-tree"),
                                             app_query(namespace_));
    if (!answer.ok())
        co_return std::move(answer).error();
    OrderedJson nodes = OrderedJson::array();
    // Regular nodes come first with orphaned false, then orphanedNodes with orphaned true, all in
    // one flat array.
    for (auto [key, orphaned] : {std::pair{"nodes", false}, std::pair{"orphanedNodes", true}}) {
        const auto& list = json_at(*answer, {key});
        if (list.is_array())
            for (const auto& node : list)
                nodes.push_back(parse_tree_node(node, orphaned));
    }
    co_return nodes;
}

// ---- diff and events -----------------------------------------------------------------------

std::string normalize_for_diff(const json& state) {
    // A state arrives as JSON text inside a string. A non-string, empty text, the text "null",
    // unparsable text, or a document that parses to null all give an empty string, which callers
    // treat as no state.
    if (!state.is_string())
        return {};
    const auto& text = state.get_ref<const std::string&>();
    if (text.empty() || text == "null")
        return {};
    auto read = common::read_json(text);
    if (!read.ok())
        return {};
    json document = std::move(read).value();
    if (document.is_null())
        return {};
    // Server-set metadata fields, two bookkeeping annotations and the whole status are removed
    // from objects, so neither emitted text shows them.
    if (document.is_object()) {
        if (auto meta = document.find("metadata"); meta != document.end() && meta->is_object()) {
            for (const char* key :
                 {"managedFields", "resourceVersion", "uid", "generation", "creationTimestamp"})
                meta->erase(key);
            if (auto notes = meta->find("annotations");
                notes != meta->end() && notes->is_object()) {
                notes->erase("kubectl.kubernetes.io/last-applied-configuration");
                notes->erase("deployment.kubernetes.io/revision");
            }
        }
        document.erase("status");
    }
    // A failure to emit YAML also gives empty text.
    auto yaml = common::yaml::emit(document);
    return yaml.ok() ? std::move(yaml).value() : std::string();
}

boost::asio::awaitable<Result<OrderedJson>>
fetch_app_diff(const ArgoClient& client, const std::string& namespace_, const std::string& name) {
    auto answer = co_await argo_json_request(client, "GET", app_path(name, "managed-resources"),
                                             app_query(namespace_));
    if (!answer.ok())
        co_return std::move(answer).error();
    // A core Secret, meaning kind Secret with an empty group, gets empty live and desired texts,
    // so its contents never reach the answer. For other resources, normalizedLiveState is
    // preferred over liveState and predictedLiveState over targetState. Each falls back when the
    // first one normalises to empty.
    co_return read_items(*answer, [](const json& item) {
        auto group = read_text(json_at(item, {"group"}));
        auto kind = read_text(json_at(item, {"kind"}));
        bool secret = kind == "Secret" && group.empty();
        auto pick = [&](const char* first, const char* second) {
            if (secret)
                return std::string();
            auto text = normalize_for_diff(json_at(item, {first}));
            return text.empty() ? normalize_for_diff(json_at(item, {second})) : text;
        };
        return common::OrderedObject()
            .add("group", group)
            .add("kind", kind)
            .add("namespace", read_text(json_at(item, {"namespace"})))
            .add("name", read_text(json_at(item, {"name"})))
            .add("live", pick("normalizedLiveState", "liveState"))
            .add("desired", pick("predictedLiveState", "targetState"))
            .add("modified", read_flag(json_at(item, {"modified"})))
            .value();
    });
}

ArgoAppEvent parse_app_event(const json& item, const std::string& namespace_,
                             const std::string& name) {
    ArgoAppEvent e;
    e.app = name;
    e.app_namespace = namespace_;
    e.kind = read_text(json_at(item, {"type"}));
    e.reason = read_text(json_at(item, {"reason"}));
    e.message = read_text(json_at(item, {"message"}));
    // The time is the first nonempty value among lastTimestamp, eventTime and firstTimestamp, in
    // that order.
    for (const char* key : {"lastTimestamp", "eventTime", "firstTimestamp"})
        if ((e.time = read_opt_text(json_at(item, {key}))))
            break;
    // count defaults to 1 and is replaced only by a whole number from 0 to 2^32-1. A missing,
    // negative or too large count therefore shows as 1, while 0 is kept as 0.
    const auto& count = json_at(item, {"count"});
    e.count = 1;
    if (count.is_number_integer() &&
        ((count.is_number_unsigned() && count.get<std::uint64_t>() <= 0xffffffffULL) ||
         (!count.is_number_unsigned() && count.get<std::int64_t>() >= 0 &&
          count.get<std::int64_t>() <= 0xffffffffLL)))
        e.count = static_cast<std::uint32_t>(count.get<std::int64_t>());
    return e;
}

OrderedJson app_events_json(const std::vector<ArgoAppEvent>& events) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : events)
        out.push_back(common::OrderedObject()
                          .add("app", e.app)
                          .add("appNamespace", e.app_namespace)
                          .add("kind", e.kind)
                          .add("reason", e.reason)
                          .add("message", e.message)
                          .add("time", e.time)
                          .add("count", e.count)
                          .value());
    return out;
}

// Times are compared as plain strings, with the greater string counted as newer. Events without a
// time go after those with one. stable_sort keeps the answer's order among equal times and among
// untimed events.
void sort_newest_first(std::vector<ArgoAppEvent>& events) {
    std::stable_sort(events.begin(), events.end(),
                     [](const ArgoAppEvent& a, const ArgoAppEvent& b) {
                         if (a.time && b.time)
                             return *a.time > *b.time;
                         return a.time.has_value() && !b.time.has_value();
                     });
}

boost::asio::awaitable<Result<std::vector<ArgoAppEvent>>>
fetch_app_events(const ArgoClient& client, const std::string& namespace_, const std::string& name) {
    auto answer =
        co_await argo_json_request(client, "GET", app_path(name, "events"), app_query(namespace_));
    if (!answer.ok())
        co_return std::move(answer).error();
    std::vector<ArgoAppEvent> events;
    for (const auto& item : argo_items(*answer))
        events.push_back(parse_app_event(item, namespace_, name));
    sort_newest_first(events);
    co_return events;
}

// ---- revision and logs ---------------------------------------------------------------------

Status check_revision(std::string_view revision) {
    // A revision must be 1 to 200 bytes, each a letter or digit as std::isalnum sees it, or one of
    // "+-./_".
    auto refused = [] { return AppError::make(ErrorCode::invalid_input, "Not a valid revision."); };
    if (revision.empty() || revision.size() > 200)
        return refused();
    for (char c : revision)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.' &&
            c != '/' && c != '_')
            return refused();
    // Each '/'-separated piece must then be nonempty and must not be "." or "..". Example:
    // "release/1.2" passes, while "a//b", "/x", "x/" and "../main" are refused.
    std::size_t start = 0;
    for (;;) {
        auto end = revision.find('/', start);
        auto piece = revision.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                          : end - start);
        if (piece.empty() || piece == "." || piece == "..")
            return refused();
        if (end == std::string_view::npos)
            return ok_status();
        start = end + 1;
    }
}

boost::asio::awaitable<Result<OrderedJson>> fetch_revision_meta(const ArgoClient& client,
                                                                const std::string& namespace_,
                                                                const std::string& name,
                                                                const std::string& revision) {
    auto answer = co_await argo_json_request(
        client, "GET", app_path(name, "revisions", revision, "metadata"), app_query(namespace_));
    // Invalid-input, not-found and connection errors yield null metadata instead of an error. Any
    // other error is passed on.
    if (!answer.ok()) {
        auto code = answer.error().code();
        if (code == ErrorCode::invalid_input || code == ErrorCode::not_found ||
            code == ErrorCode::connection)
            co_return OrderedJson(nullptr);
        co_return std::move(answer).error();
    }
    co_return common::OrderedObject()
        .add("author", read_opt_text(json_at(*answer, {"author"})))
        .add("date", read_opt_text(json_at(*answer, {"date"})))
        .add("message", read_opt_text(json_at(*answer, {"message"})))
        .add("tags", texts_json(read_text_list(json_at(*answer, {"tags"}))))
        .value();
}

Status check_log_query(const ArgoLogQuery& query) {
    // The namespace is checked by the kube rules and must also be nonempty. Pod, resource name and
    // container are checked as object names only when set, while group and kind are not checked
    // here.
    VELOR_CHECK(kube::validate_namespaces(std::vector<std::string>{query.namespace_}));
    if (query.namespace_.empty())
        return AppError::make(ErrorCode::invalid_input, "This is not a valid namespace name.")
            .with_detail(query.namespace_);
    for (const auto* name : {&query.pod, &query.resource_name, &query.container})
        if (*name)
            VELOR_CHECK(kube::validate_object_name(**name));
    return ok_status();
}

OrderedJson parse_log_lines(std::string_view text) {
    OrderedJson out = OrderedJson::array();
    // The body is decoded leniently as UTF-8, then split on '\n', dropping one trailing '\r' per
    // line.
    auto decoded = common::decode_utf8_lossy(text);
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Each line is its own JSON document. Unparsable lines are skipped, and so are lines whose
        // result.last is true.
        auto read = common::read_json(line);
        if (!read.ok())
            continue;
        const json parsed = std::move(read).value();
        const auto& result = json_at(parsed, {"result"});
        if (json_at(result, {"last"}) == json(true))
            continue;
        // The time prefers timeStampStr and falls back to timeStamp.
        auto time = read_opt_text(json_at(result, {"timeStampStr"}));
        if (!time)
            time = read_opt_text(json_at(result, {"timeStamp"}));
        out.push_back(common::OrderedObject()
                          .add("pod", read_text(json_at(result, {"podName"})))
                          .add("time", time)
                          .add("text", read_text(json_at(result, {"content"})))
                          .value());
    }
    return out;
}

boost::asio::awaitable<Result<OrderedJson>> fetch_app_logs(const ArgoClient& client,
                                                           const std::string& namespace_,
                                                           const std::string& name,
                                                           const ArgoLogQuery& query) {
    // log_cap, 16 MiB, is the body limit passed to read_argo_body.
    constexpr std::size_t log_cap = 16'777'216;
    // The tail is clamped to 1..5000, so 0 becomes 1 and 9000 becomes 5000.
    auto tail = query.tail == 0 ? 1u : std::min<std::uint32_t>(query.tail, 5000);
    QueryPairs pairs{{"appNamespace", namespace_},
                     {"namespace", query.namespace_},
                     {"tailLines", std::to_string(tail)},
                     {"follow", "false"}};
    // The optional filters are appended after the four fixed pairs, and only when they are set.
    for (auto [key, value] :
         {std::pair{"podName", &query.pod}, std::pair{"group", &query.group},
          std::pair{"kind", &query.kind}, std::pair{"resourceName", &query.resource_name},
          std::pair{"container", &query.container}})
        if (*value)
            pairs.emplace_back(key, **value);
    // The body is many JSON lines handled by parse_log_lines, not one JSON document. It is
    // therefore sent and read raw rather than through argo_json_request.
    auto sent = co_await send_argo_request(
        client, "GET", argo_url(client.base, app_path(name, "logs"), pairs), json_time_limit);
    if (!sent.ok())
        co_return std::move(sent).error();
    auto body = co_await read_argo_body(*sent, log_cap);
    if (!body.ok())
        co_return std::move(body).error();
    co_return parse_log_lines(*body);
}

} // namespace velor::argocd
