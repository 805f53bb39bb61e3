/*
 * Finds the resource kinds a cluster serves and keeps them per cluster. discover_kinds first asks
 * /apis and then /api for aggregated discovery documents and turns each one into DiscoveredKind
 * entries through kinds_of_aggregated_document. If either request fails or either answer is not
 * such a document, it drops what it has gathered and walks the legacy endpoints instead, with one
 * request for the core version and one for each group's recommended version. Both paths skip
 * subresources and keep one version per group, and the result is sorted by group, then kind.
 * DiscoveryCache holds shared, unchanging lists stamped by its clock, and write_discovered_kinds
 * turns a list into the front end's JSON array.
 */
#include "kube/discovery.hpp"

#include <algorithm>
#include <optional>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "logging.hpp"
#include "redact.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Target under which the fallback from aggregated to legacy discovery is logged.
constexpr std::string_view log_target = "velor_lib::kube::discovery";

// Returns a pointer into object, or null when object is not a JSON object or has no such key; the
// pointer is only valid while object lives.
const json* member(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Keeps the string entries of the "verbs" array in server order and skips any other entries; a
// missing or non-array member gives an empty list, and the resource is still kept.
std::vector<std::string> verbs_of(const json& resource) {
    std::vector<std::string> verbs;
    if (const json* list = member(resource, "verbs"); list && list->is_array())
        for (const auto& verb : *list)
            if (verb.is_string())
                verbs.push_back(verb.get<std::string>());
    return verbs;
}

// One resource of an aggregated version entry; nothing for a subresource name.
std::optional<DiscoveredKind> aggregated_kind(const std::string& group, const std::string& version,
                                              const json& resource) {
    // A plural containing '/' names a subresource such as "pods/log", and an empty one names
    // nothing, so both are dropped before any entry is built.
    auto plural = common::string_member(resource, "resource");
    if (plural.empty() || plural.find('/') != std::string::npos)
        return std::nullopt;
    DiscoveredKind kind;
    kind.group = group;
    kind.version = version;
    // The kind sits inside responseKind; without that member kind.kind stays empty, but the
    // resource is still kept.
    if (const json* response = member(resource, "responseKind"))
        kind.kind = common::string_member(*response, "kind");
    kind.plural = std::move(plural);
    kind.verbs = verbs_of(resource);
    // Aggregated documents give scope as a string, so only the exact value "Namespaced" counts;
    // any other or missing scope gives false.
    kind.namespaced = common::string_member(resource, "scope") == "Namespaced";
    return kind;
}

// The resources of a legacy APIResourceList, subresources left out.
std::vector<DiscoveredKind> legacy_kinds(const std::string& group, const std::string& version,
                                         const json& list) {
    std::vector<DiscoveredKind> kinds;
    // A list without a resources array gives no kinds rather than a failure.
    const json* resources = member(list, "resources");
    if (!resources || !resources->is_array())
        return kinds;
    for (const auto& resource : *resources) {
        // Legacy lists name the plural under "name" where aggregated ones use "resource"; the same
        // subresource rule applies.
        auto plural = common::string_member(resource, "name");
        if (plural.empty() || plural.find('/') != std::string::npos)
            continue;
        DiscoveredKind kind;
        kind.group = group;
        kind.version = version;
        kind.kind = common::string_member(resource, "kind");
        kind.plural = std::move(plural);
        kind.verbs = verbs_of(resource);
        // Legacy lists carry namespaced as a boolean; anything but a true boolean, including the
        // string "true", counts as cluster-scoped.
        const json* namespaced = member(resource, "namespaced");
        kind.namespaced = namespaced && namespaced->is_boolean() && namespaced->get<bool>();
        kinds.push_back(std::move(kind));
    }
    return kinds;
}

// Fetches path as JSON with the body capped at max_discovery_answer and adds no Accept header,
// which is what the legacy documents are read with.
asio::awaitable<KubeResult<json>> get_json(const KubeClient& client, const std::string& path) {
    KubeRequest request;
    request.path = path;
    request.max_body = max_discovery_answer;
    co_return co_await client.request_json(std::move(request));
}

// Same cap as get_json, plus the Accept header that asks for an APIGroupDiscoveryList; a server
// that offers neither version may answer plain JSON, which kinds_of_aggregated_document then
// rejects.
KubeRequest aggregated_request(std::string path) {
    KubeRequest request;
    request.path = std::move(path);
    request.max_body = max_discovery_answer;
    request.headers.emplace_back("Accept", std::string(aggregated_discovery_accept));
    return request;
}

asio::awaitable<KubeResult<std::vector<DiscoveredKind>>>
aggregated_discovery(const KubeClient& client) {
    std::vector<DiscoveredKind> kinds;
    // /apis is asked before /api, so named groups' kinds are appended before the core group's; a
    // failure on either path abandons the kinds already gathered.
    for (const char* path : {"/apis", "/api"}) {
        auto request = aggregated_request(path);
        auto document = co_await client.request_json(std::move(request));
        if (!document.ok())
            co_return std::move(document).error();
        auto found = kinds_of_aggregated_document(*document);
        // A plain JSON answer parses but is not an APIGroupDiscoveryList; it becomes a config
        // failure so that discover_kinds falls back to legacy discovery.
        if (!found)
            co_return ClusterFailure::config_failure(std::string("the server answered ") + path +
                                                     " without an aggregated discovery document");
        std::move(found->begin(), found->end(), std::back_inserter(kinds));
    }
    co_return kinds;
}

// The version a legacy group recommends: its preferred version, else its first listed one.
std::optional<std::pair<std::string, std::string>> recommended_group_version(const json& group) {
    // preferredVersion wins only with a non-empty groupVersion; its version member may still be
    // empty, e.g. {"groupVersion":"apps/v1"} gives ("apps/v1", ""), and legacy_discovery derives
    // the version.
    if (const json* preferred = member(group, "preferredVersion"))
        if (auto gv = common::string_member(*preferred, "groupVersion"); !gv.empty())
            return std::make_pair(gv, common::string_member(*preferred, "version"));
    // Otherwise the first version entry with a non-empty groupVersion is taken; entries lacking
    // one are skipped.
    if (const json* versions = member(group, "versions"); versions && versions->is_array())
        for (const auto& version : *versions)
            if (auto gv = common::string_member(version, "groupVersion"); !gv.empty())
                return std::make_pair(gv, common::string_member(version, "version"));
    return std::nullopt;
}

asio::awaitable<KubeResult<std::vector<DiscoveredKind>>>
legacy_discovery(const KubeClient& client) {
    std::vector<DiscoveredKind> kinds;
    const std::string core_path = "/api";
    // At /api the core group lists its versions as plain strings, unlike the group objects of
    // /apis.
    auto core = co_await get_json(client, core_path);
    if (!core.ok())
        co_return std::move(core).error();
    // The core group's first listed version is its recommended one.
    if (const json* versions = member(*core, "versions");
        versions && versions->is_array() && !versions->empty() && versions->front().is_string()) {
        // A missing, empty or non-string versions list skips the core group without failing, and
        // discovery goes on to /apis.
        const auto version = versions->front().get<std::string>();
        const auto path = "/api/" + encode_path_segment(version);
        auto resources = co_await get_json(client, path);
        if (!resources.ok())
            co_return std::move(resources).error();
        // The core group is recorded with an empty group name.
        auto found = legacy_kinds("", version, *resources);
        std::move(found.begin(), found.end(), std::back_inserter(kinds));
    }
    const std::string groups_path = "/apis";
    auto groups = co_await get_json(client, groups_path);
    if (!groups.ok())
        co_return std::move(groups).error();
    const json* list = member(*groups, "groups");
    // An answer without a groups array ends discovery with only the core kinds.
    if (!list || !list->is_array())
        co_return kinds;
    for (const auto& group : *list) {
        const auto name = common::string_member(group, "name");
        auto chosen = recommended_group_version(group);
        // Groups lacking a name or any usable version are skipped, not treated as failures.
        if (name.empty() || !chosen)
            continue;
        // The version is the part after the first '/' of groupVersion when it is missing, so
        // "apps/v1" gives "v1"; with no '/', npos + 1 wraps to 0 and the whole string is taken.
        auto version = chosen->second;
        if (version.empty()) // "group/version" without its version member
            version = chosen->first.substr(chosen->first.find('/') + 1);
        // One request per group, made one after another; any one of them failing fails legacy
        // discovery as a whole.
        const auto path = "/apis/" + encode_path_segment(name) + "/" + encode_path_segment(version);
        auto resources = co_await get_json(client, path);
        if (!resources.ok())
            co_return std::move(resources).error();
        auto found = legacy_kinds(name, version, *resources);
        std::move(found.begin(), found.end(), std::back_inserter(kinds));
    }
    co_return kinds;
}

} // namespace

// Returns nullopt only when kind is not APIGroupDiscoveryList; a matching document without usable
// items gives an empty list, which aggregated_discovery counts as success.
std::optional<std::vector<DiscoveredKind>> kinds_of_aggregated_document(const json& document) {
    if (common::string_member(document, "kind") != "APIGroupDiscoveryList")
        return std::nullopt;
    std::vector<DiscoveredKind> kinds;
    const json* items = member(document, "items");
    if (!items || !items->is_array())
        return kinds;
    for (const auto& item : *items) {
        std::string group;
        // A missing metadata or name leaves group empty, the value DiscoveredKind uses for the
        // core group.
        if (const json* metadata = member(item, "metadata"))
            group = common::string_member(*metadata, "name");
        // Versions come in the server's order of preference: the first is recommended.
        const json* versions = member(item, "versions");
        // Items with no versions are skipped, and only the front version is read; a front version
        // without a name or a resources array drops the whole item.
        if (!versions || !versions->is_array() || versions->empty())
            continue;
        const auto& recommended = versions->front();
        const auto version = common::string_member(recommended, "version");
        const json* resources = member(recommended, "resources");
        if (version.empty() || !resources || !resources->is_array())
            continue;
        for (const auto& resource : *resources)
            if (auto kind = aggregated_kind(group, version, resource))
                kinds.push_back(std::move(*kind));
    }
    return kinds;
}

// Compares std::string byte order, so the core group "" sorts before every named group and
// uppercase kinds before lowercase ones; stable_sort keeps server order among entries with equal
// group and kind.
void sort_discovered_kinds(std::vector<DiscoveredKind>& kinds) {
    std::stable_sort(kinds.begin(), kinds.end(),
                     [](const DiscoveredKind& a, const DiscoveredKind& b) {
                         if (a.group != b.group)
                             return a.group < b.group;
                         return a.kind < b.kind;
                     });
}

// Any aggregated failure, including a server that ignores the Accept header, leads to the legacy
// walk; only the legacy failure is classified and returned, while the aggregated one is just
// logged in redacted form.
asio::awaitable<Result<std::vector<DiscoveredKind>>> discover_kinds(const KubeClient& client) {
    auto aggregated = co_await aggregated_discovery(client);
    if (aggregated.ok()) {
        sort_discovered_kinds(*aggregated);
        co_return std::move(aggregated).value();
    }
    log::debug(log_target, "aggregated discovery unavailable, falling back",
               {{"error", redact(aggregated.error().text())}});
    auto legacy = co_await legacy_discovery(client);
    if (!legacy.ok())
        co_return classify_cluster_error(legacy.error());
    sort_discovered_kinds(*legacy);
    co_return std::move(legacy).value();
}

// The age is truncated to whole seconds, so a list stored 599.9 s ago is still returned and one at
// 600 s is not; an expired entry reads as null but stays in the map until store or forget.
DiscoveredKinds DiscoveryCache::cached(std::string_view cluster_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(cluster_id));
    if (it == entries_.end())
        return nullptr;
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - it->second.stored_at);
    if (age >= discovery_fresh_for)
        return nullptr;
    return it->second.kinds;
}

Result<DiscoveredKinds> DiscoveryCache::store(std::string_view cluster_id,
                                              std::vector<DiscoveredKind> kinds) {
    // The list is wrapped before the lock is taken, so the allocation stays outside the critical
    // section.
    auto shared = std::make_shared<const std::vector<DiscoveredKind>>(std::move(kinds));
    DiscoveredKinds replaced; // released outside the lock
    std::lock_guard lock(mutex_);
    // operator[] creates an empty entry for a new cluster id, which the next lines overwrite in
    // full.
    auto& entry = entries_[std::string(cluster_id)];
    // replaced is declared before lock, so it is destroyed after the lock is released, and so is
    // the old list if this held its last reference.
    replaced = std::move(entry.kinds);
    entry = Entry{clock_.now(), shared};
    return shared;
}

void DiscoveryCache::forget(std::string_view cluster_id) {
    // dropped is declared before the lock for the same reason as in store; forgetting an unknown
    // cluster id does nothing.
    std::optional<Entry> dropped;
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(std::string(cluster_id)); it != entries_.end()) {
        dropped = std::move(it->second);
        entries_.erase(it);
    }
}

// Each entry is written with its fields in a fixed order, and the array is written compactly; an
// empty list gives an empty array.
std::string write_discovered_kinds(const std::vector<DiscoveredKind>& kinds) {
    common::OrderedJson out = common::OrderedJson::array();
    for (const auto& kind : kinds)
        out.push_back(common::OrderedObject()
                          .add("group", kind.group)
                          .add("version", kind.version)
                          .add("kind", kind.kind)
                          .add("plural", kind.plural)
                          .add("namespaced", kind.namespaced)
                          .add("verbs", kind.verbs)
                          .value());
    return common::write_compact(out);
}

} // namespace velor::kube
