/*
 * Builds the cluster side of the news report. read_cluster_facts reads the version, nodes, Helm
 * releases and workload images, and cluster_components turns them into NewsComponent entries
 * through merge_component. cluster_news_records keeps the cached items of enabled, non-general
 * sources whose title points at one of those components, and ties versioned titles to a running
 * version. select_records applies age limits, keeps one versioned record per duplicate key and
 * sorts, and cluster_news_report_json writes the result.
 */
#include "news/cluster.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/json_read.hpp"
#include "kube/list.hpp"
#include "logging.hpp"
#include "news/report.hpp"
#include "preferences/rules.hpp"

namespace velor::news {

namespace {

namespace asio = boost::asio;
using common::OrderedJson;
using common::OrderedObject;
using nlohmann::json;
using preferences::ascii_lower;

// Returns a pointer into `object`, or null when it is not an object or lacks the key, so callers
// can walk optional nesting without exceptions.
const json* member(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A null or non-array value adds nothing; containers without a string "image" are skipped, and the
// set drops repeats.
void add_images(const json* containers, std::set<std::string>& images) {
    if (!containers || !containers->is_array())
        return;
    for (const auto& container : *containers)
        if (const json* image = member(container, "image"); image && image->is_string())
            images.insert(image->get<std::string>());
}

void sight(std::vector<NewsComponent>& components, std::string name, std::vector<std::string> keys,
           std::vector<std::string> versions, std::string place) {
    merge_component(components,
                    {std::move(name), std::move(keys), std::move(versions), std::move(place)});
}

// Example: "reg.local/org/app:1.4.2" gives tag "1.4.2" and pieces reg.local, org, app; the first
// piece is dropped, so keys are org and app, the name is "org/app" and the place "workloads". A
// missing tag, a tag normalize_version rejects, or a path without '/' (such as "app:1.0") sights
// nothing.
void sight_image(std::vector<NewsComponent>& components, const std::string& image) {
    auto colon = image.rfind(':');
    if (colon == std::string::npos)
        return;
    auto tag = std::string_view(image).substr(colon + 1);
    // In "host:5000/app" the last colon belongs to a registry port, so the text after it holds '/'
    // and is not a tag.
    if (tag.find('/') != std::string_view::npos)
        return;
    auto version = normalize_version(tag);
    if (!version)
        return;
    auto reference = std::string_view(image).substr(0, colon);
    auto path = reference.substr(0, reference.find('@'));
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The extra pass with i equal to the size flushes the last piece; "a//b" yields an empty
    // middle piece.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            pieces.emplace_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<std::string> keys(pieces.begin() + 1, pieces.end());
    if (keys.empty())
        return;
    // The name joins each key once in first-seen order while keys keeps repeats: "r/app/app:2.0"
    // gives keys app, app and name "app".
    std::vector<std::string> unique;
    for (const auto& key : keys)
        if (std::find(unique.begin(), unique.end(), key) == unique.end())
            unique.push_back(key);
    std::string name;
    for (const auto& key : unique)
        name += (name.empty() ? "" : "/") + key;
    sight(components, std::move(name), std::move(keys), {*version}, "workloads");
}

// The source's component name that the item is about; none when the title names none.
std::optional<std::string> candidate_name(const NewsSource& source, const std::string& title) {
    // A single-component source needs no title match; otherwise the first name, in
    // components_longest_first order, found as a case-insensitive substring of the title wins.
    if (source.components.size() == 1)
        return source.components.front();
    auto lower_title = ascii_lower(title);
    for (const auto& name : components_longest_first(source.components))
        if (lower_title.find(ascii_lower(name)) != std::string::npos)
            return name;
    return std::nullopt;
}

// Candidate "foo" matches keys "Foo" and "foo-agent" but not "foobar"; the first matching
// component wins.
const NewsComponent* matched_component(const std::vector<NewsComponent>& components,
                                       const std::string& candidate) {
    auto wanted = ascii_lower(candidate);
    auto prefix = wanted + "-";
    for (const auto& component : components)
        for (const auto& key : component.keys) {
            auto lower = ascii_lower(key);
            if (lower == wanted || lower.starts_with(prefix))
                return &component;
        }
    return nullptr;
}

std::optional<ClusterNewsRecord> record_for(const std::set<std::string>& read,
                                            const ListedSource& listed, const StoredItem& item,
                                            const std::vector<NewsComponent>& components) {
    auto candidate = candidate_name(listed.source, item.title);
    if (!candidate)
        return std::nullopt;
    const NewsComponent* component = matched_component(components, *candidate);
    if (!component)
        return std::nullopt;
    ClusterNewsRecord record;
    record.item = news_item_json(read, listed, item);
    record.published = item.published;
    record.category = classify_topic(item.title, item.summary);
    record.component = component->name;
    record.place = component->place;
    // A title without a version keeps the record as plain news with its topic class; a versioned
    // one must be a release that match_running_version ties to a running version.
    auto version = parse_version(item.title);
    if (!version)
        return record;
    if (is_prerelease(*version))
        return std::nullopt;
    std::vector<RunningVersion> running;
    for (const auto& text : component->versions)
        if (auto parsed = parse_running_version(text))
            running.push_back(std::move(*parsed));
    auto base = match_running_version(*version, running);
    if (!base)
        return std::nullopt;
    if (record.category != NewsCategory::security)
        record.category = NewsCategory::upgrade;
    record.running = base->text;
    // Rebuilt from the parsed numbers, so a title version 1.30.2 gives "1.30.2" and any suffix is
    // not carried.
    record.available = std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                       std::to_string(version->patch);
    return record;
}

// Both records must carry `available`, which select_records guarantees; if either fails to parse
// the answer is false and the held record stays.
bool newer_available(const ClusterNewsRecord& a, const ClusterNewsRecord& b) {
    auto va = parse_version(*a.available);
    auto vb = parse_version(*b.available);
    if (!va || !vb)
        return false;
    return std::tie(va->major, va->minor, va->patch) > std::tie(vb->major, vb->minor, vb->patch);
}

// Running 1.29.4 with available 1.29.7 is the same line, with 1.30.0 it is not, so a patch and a
// minor upgrade for one component are kept apart.
bool same_minor_line(const ClusterNewsRecord& record) {
    auto available = parse_version(*record.available);
    auto running = parse_version(*record.running);
    return available && running && available->major == running->major &&
           available->minor == running->minor;
}

// Age limits and one record per duplicate key (the greatest available version).
std::vector<ClusterNewsRecord> select_records(std::vector<ClusterNewsRecord> gathered,
                                              std::uint64_t now_secs) {
    // kept takes unversioned records; held takes one versioned record per key, and held_at maps
    // each key to its index in held.
    std::vector<ClusterNewsRecord> kept;
    std::vector<ClusterNewsRecord> held;
    std::unordered_map<DuplicateKey, std::size_t, DuplicateKeyHash> held_at;
    for (auto& record : gathered) {
        auto age = age_in_days(record.published, now_secs);
        // Records 366 days old or more always go, and versioned records face only this cut; an
        // unknown age passes every check.
        if (age && *age >= 366)
            continue;
        if (record.running && record.available) {
            DuplicateKey key{record.component, record.category, same_minor_line(record)};
            // held.size() is the new record's index because it is pushed right after; a known key
            // is replaced only by a strictly newer available version.
            auto [it, fresh] = held_at.try_emplace(std::move(key), held.size());
            if (fresh)
                held.push_back(std::move(record));
            else if (newer_available(record, held[it->second]))
                held[it->second] = std::move(record);
            continue;
        }
        // An item 200 days old is dropped when classed security and kept otherwise.
        std::uint64_t limit = record.category == NewsCategory::security ? 180 : 365;
        if (age && *age > limit)
            continue;
        kept.push_back(std::move(record));
    }
    for (auto& record : held)
        kept.push_back(std::move(record));
    sort_newest_first(kept, [](const ClusterNewsRecord& r) -> const std::optional<std::string>& {
        return r.published;
    });
    if (kept.size() > max_cluster_records)
        kept.resize(max_cluster_records);
    return kept;
}

OrderedJson component_json(const NewsComponent& component) {
    return OrderedObject()
        .add("name", component.name)
        .add("keys", component.keys)
        .add("versions", component.versions)
        .add("place", component.place)
        .value();
}

// One whole list of a kind over all namespaces, each item handed to `take`.
asio::awaitable<kube::KubeStatus> list_whole(const kube::KubeClient& client,
                                             const std::string& path,
                                             const std::function<void(const json&)>& take) {
    // The callback passes every item on and always returns true; on failure `take` may already
    // have seen items, so callers gather into their own containers.
    auto listed = co_await kube::stream_list_page(client, path, {}, [&](json item) {
        take(item);
        return true;
    });
    if (!listed.ok())
        co_return std::move(listed).error();
    co_return kube::KubeDone{};
}

} // namespace

// spec.template.spec holds the pod spec in deployments, statefulsets and daemonsets; a missing
// level leaves `images` unchanged.
void pod_template_images(const json& workload, std::set<std::string>& images) {
    const json* spec = member(workload, "spec");
    const json* tmpl = spec ? member(*spec, "template") : nullptr;
    const json* pod = tmpl ? member(*tmpl, "spec") : nullptr;
    if (!pod)
        return;
    add_images(member(*pod, "containers"), images);
    add_images(member(*pod, "initContainers"), images);
}

std::vector<NewsComponent> cluster_components(std::string_view git_version,
                                              const std::vector<NodeVersions>& nodes,
                                              const std::vector<ReleaseBrief>& releases,
                                              const std::set<std::string>& images) {
    std::vector<NewsComponent> components;
    auto api = normalize_version(git_version);
    if (api)
        sight(components, "Kubernetes", {"kubernetes"}, {*api}, "API server");
    if (api && git_version.find("+rke2") != std::string_view::npos)
        sight(components, "RKE2", {"rke2"}, {*api}, "cluster");
    for (const auto& node : nodes) {
        auto kubelet = normalize_version(node.kubelet_version);
        if (kubelet && (!api || *api != *kubelet))
            sight(components, "Kubernetes", {"kubernetes"}, {*kubelet}, "node " + node.name);
        const auto& runtime = node.container_runtime_version;
        if (auto at = runtime.find("://"); at != std::string::npos)
            if (auto version = normalize_version(std::string_view(runtime).substr(at + 3))) {
                auto name = runtime.substr(0, at);
                sight(components, name, {ascii_lower(name)}, {*version}, "nodes");
            }
    }
    for (const auto& release : releases) {
        std::vector<std::string> versions;
        for (const auto* text : {&release.app_version, &release.chart_version})
            if (auto version = normalize_version(*text))
                versions.push_back(*version);
        sight(components, release.chart, {release.chart, release.name}, std::move(versions),
              "release " + release.namespace_ + "/" + release.name);
    }
    for (const auto& image : images)
        sight_image(components, image);
    return components;
}

asio::awaitable<ClusterFacts> read_cluster_facts(const kube::ConnectedClient& connected,
                                                 const HelmReleaseLister& helm_releases) {
    const auto& client = connected.client;
    ClusterFacts facts;
    if (auto version = co_await client.get("/version"); version.ok())
        facts.git_version = common::string_member(*version, "gitVersion");

    std::vector<NodeVersions> nodes;
    auto listed = co_await list_whole(client, "/api/v1/nodes", [&](const json& node) {
        const json* status = member(node, "status");
        const json* info = status ? member(*status, "nodeInfo") : nullptr;
        if (!info || !info->is_object())
            return;
        const json* metadata = member(node, "metadata");
        nodes.push_back({metadata ? common::string_member(*metadata, "name") : "",
                         common::string_member(*info, "kubeletVersion"),
                         common::string_member(*info, "containerRuntimeVersion")});
    });
    // Nodes gathered before a failure are discarded, so facts.nodes is the whole list or empty.
    if (listed.ok())
        facts.nodes = std::move(nodes);

    if (helm_releases)
        if (auto releases = co_await helm_releases(connected); releases.ok())
            facts.releases = std::move(releases).value();

    // Each kind collects into its own set, merged only on success; only a daemonset failure is
    // logged.
    for (const char* plural : {"deployments", "statefulsets", "daemonsets"}) {
        std::set<std::string> images;
        auto workloads =
            co_await list_whole(client, std::string("/apis/apps/v1/") + plural,
                                [&](const json& object) { pod_template_images(object, images); });
        if (workloads.ok()) {
            facts.images.merge(images);
        } else if (std::string_view(plural) == "daemonsets") {
            log::debug("velor_lib::commands::news", "daemonsets not listed for news",
                       {{"error", kube::map_change_error(workloads.error()).serialize_compact()}});
        }
    }
    co_return facts;
}

std::vector<ClusterNewsRecord> cluster_news_records(const std::vector<ListedSource>& sources,
                                                    const NewsContent& content,
                                                    const std::vector<NewsComponent>& components,
                                                    std::uint64_t now_secs) {
    std::vector<ClusterNewsRecord> gathered;
    // Disabled, general and uncached sources add nothing; each remaining item goes through
    // record_for with the read set.
    if (content.cache.empty())
        return gathered;
    for (const auto& listed : sources) {
        if (!listed.enabled || listed.source.general)
            continue;
        auto entry = content.cache.find(listed.source.id);
        if (entry == content.cache.end())
            continue;
        for (const auto& item : entry->second.items)
            if (auto record = record_for(content.read, listed, item, components))
                gathered.push_back(std::move(*record));
    }
    return select_records(std::move(gathered), now_secs);
}

asio::awaitable<std::vector<ClusterNewsRecord>>
build_cluster_report(NewsStore& store, const NewsPreferences& preferences,
                     const std::vector<NewsComponent>& components, asio::thread_pool& blocking) {
    // Sources are worked out before the lock; the guard from store.lock() stays alive across
    // loading the cache and building records.
    auto sources = builtin_news_sources(preferences, store.settings().sites);
    auto content = co_await store.lock();
    co_await load_news_cache(store, *content, blocking);
    co_return cluster_news_records(sources, *content, components, unix_now_secs(store.clock()));
}

// Records are taken by value because each item JSON is moved into the output.
OrderedJson cluster_news_report_json(const std::vector<NewsComponent>& components,
                                     std::vector<ClusterNewsRecord> records) {
    OrderedJson component_list = OrderedJson::array();
    for (const auto& component : components)
        component_list.push_back(component_json(component));
    OrderedJson items = OrderedJson::array();
    for (auto& record : records)
        items.push_back(OrderedObject()
                            .add("item", std::move(record.item))
                            .add("category", std::string(category_name(record.category)))
                            .add("component", record.component)
                            .add("place", record.place)
                            .add("running", record.running)
                            .add("available", record.available)
                            .value());
    return OrderedObject()
        .add("components", std::move(component_list))
        .add("items", std::move(items))
        .value();
}

} // namespace velor::news
