/*
 * Turns the cluster's Service list into ranked log-store candidates. rank_of ranks each Service
 * from its lowercased name and its labels, pick_service_port chooses its port, and
 * classify_log_service builds a FoundStore from both. found_stores_of sorts the candidates by
 * rank, namespace and name and keeps only the first Loki of each namespace. discover_log_stores
 * adds the per-cluster memory kept in LogStores, so the Services are listed again only on refresh
 * or when no recent list is remembered.
 */
#include "logstore/discovery.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "kube/errors.hpp"

namespace velor::logstore {

namespace {

using nlohmann::json;

// Lowers ASCII letters only; the bytes of multibyte UTF-8 text stay unchanged, which is all the
// ASCII words in rank_of need.
std::string lower_service_name(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool name_has(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool name_ends_with(std::string_view text, std::string_view end) {
    return text.ends_with(end);
}

std::string label_of(const json& labels, std::string_view key) {
    if (!labels.is_object())
        return {};
    auto it = labels.find(key);
    return it != labels.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One row per rank: a row's position in ranks equals its rank field, which classify_log_service
// relies on when it indexes ranks by the rank value.
struct Rank {
    int rank;
    LogStoreKind kind;
    std::string_view label;
};

constexpr std::array<Rank, 6> ranks{{
    {0, LogStoreKind::loki, "Loki gateway"},
    {1, LogStoreKind::loki, "Loki read path"},
    {2, LogStoreKind::loki, "Loki"},
    {3, LogStoreKind::elasticsearch, "Elasticsearch (ECK)"},
    {4, LogStoreKind::elasticsearch, "Elasticsearch"},
    {5, LogStoreKind::open_search, "OpenSearch"},
}};

// Expects the lowercased name. A Service whose name contains any skipped word is dropped before
// any other test, e.g. "loki-gateway-headless" is dropped on "headless".
std::optional<int> rank_of(std::string_view name, const json& labels) {
    static constexpr std::array<std::string_view, 14> skipped{
        "headless",  "memberlist",  "canary",   "chunks-cache", "results-cache",
        "index-gateway", "compactor", "ingester", "distributor", "transport",
        "internal",  "dashboards",  "kibana",   "discovery"};
    for (auto word : skipped)
        if (name_has(name, word))
            return std::nullopt;
    // A Loki match by name or label that also names promtail or alloy is not treated as Loki and
    // falls through to the Elasticsearch and OpenSearch tests below.
    bool loki = name_has(name, "loki") || label_of(labels, "app.kubernetes.io/name") == "loki";
    if (loki && !name_has(name, "promtail") && !name_has(name, "alloy")) {
        if (name_ends_with(name, "loki-gateway") ||
            label_of(labels, "app.kubernetes.io/component") == "gateway")
            return 0;
        if (name_ends_with(name, "query-frontend") || name_ends_with(name, "loki-read"))
            return 1;
        if (name_ends_with(name, "loki") || name_ends_with(name, "loki-stack"))
            return 2;
        // A Loki Service that is neither gateway, read path nor single Loki, e.g. "loki-write",
        // gets no rank and is not tried as another store.
        return std::nullopt;
    }
    // A Service labelled by the Elastic operator counts only as its "-es-http" service; any other
    // operator Service is dropped here and never reaches the name tests below.
    if (label_of(labels, "common.k8s.elastic.co/type") == "elasticsearch")
        return name_ends_with(name, "-es-http") ? std::optional<int>(3) : std::nullopt;
    if (name_ends_with(name, "-es-http"))
        return 3;
    if (name_has(name, "elasticsearch"))
        return 4;
    if (name_has(name, "opensearch"))
        return 5;
    return std::nullopt;
}

} // namespace

// Ports are scanned in their listed order, not in the order of `names`: with ports [http,
// http-metrics] the http port wins. The first port whose name is listed decides the result, so the
// number pass runs only when no port name matches.
std::optional<std::uint16_t> pick_service_port(const json& service,
                                               std::initializer_list<std::string_view> names,
                                               std::initializer_list<int> numbers) {
    auto spec = service.find("spec");
    if (spec == service.end() || !spec->is_object())
        return std::nullopt;
    auto ports = spec->find("ports");
    if (ports == spec->end() || !ports->is_array())
        return std::nullopt;
    auto number_of = [](const json& port) -> std::optional<std::uint16_t> {
        auto it = port.find("port");
        if (it == port.end() || !it->is_number_integer())
            return std::nullopt;
        auto value = it->get<std::int64_t>();
        // Only integers from 0 to 65535 fit the uint16 result; anything else counts as no number.
        if (value < 0 || value > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(value);
    };
    for (const auto& port : *ports) {
        if (!port.is_object())
            continue;
        auto name = port.find("name");
        if (name != port.end() && name->is_string() &&
            std::find(names.begin(), names.end(), name->get<std::string>()) != names.end())
            return number_of(port);
    }
    for (const auto& port : *ports) {
        if (!port.is_object())
            continue;
        auto number = number_of(port);
        if (number && std::find(numbers.begin(), numbers.end(), *number) != numbers.end())
            return number;
    }
    return std::nullopt;
}

std::optional<std::pair<int, FoundStore>> classify_log_service(const json& service) {
    auto metadata = service.find("metadata");
    if (metadata == service.end() || !metadata->is_object())
        return std::nullopt;
    auto name_it = metadata->find("name");
    if (name_it == metadata->end() || !name_it->is_string())
        return std::nullopt;
    const auto& name = name_it->get_ref<const std::string&>();
    auto lower = lower_service_name(name);
    auto labels = metadata->value("labels", json::object());
    auto rank = rank_of(lower, labels);
    if (!rank)
        return std::nullopt;
    std::optional<std::uint16_t> port;
    // Loki gateways may also sit on 80 or 8080, the other Loki ranks fall back to 3100 only, and
    // every Elasticsearch or OpenSearch rank falls back to 9200.
    switch (*rank) {
    case 0: port = pick_service_port(service, {"http-metrics", "http", "http-web"}, {80, 8080, 3100}); break;
    case 1:
    case 2: port = pick_service_port(service, {"http-metrics", "http", "http-web"}, {3100}); break;
    default: port = pick_service_port(service, {"https", "http"}, {9200}); break;
    }
    // A recognised Service with no usable port is dropped entirely.
    if (!port)
        return std::nullopt;
    const auto& row = ranks[static_cast<std::size_t>(*rank)];
    FoundStore store;
    store.namespace_ = metadata->value("namespace", std::string());
    store.name = name;
    store.port = *port;
    // Ranks 3 to 5 are the Elasticsearch and OpenSearch rows and are marked https; Loki ranks 0 to
    // 2 are not.
    store.https = *rank >= 3;
    store.kind = row.kind;
    store.label = std::string(row.label);
    return std::pair{*rank, std::move(store)};
}

std::vector<FoundStore> found_stores_of(const json& services) {
    std::vector<std::pair<int, FoundStore>> ranked;
    auto items = services.find("items");
    if (items != services.end() && items->is_array())
        for (const auto& service : *items)
            if (service.is_object())
                if (auto found = classify_log_service(service))
                    ranked.push_back(std::move(*found));
    // Rank first puts each namespace's best Loki ahead of its others, so the first-seen test below
    // keeps a gateway over a read path over a single Loki; namespace and name fix the order within
    // a rank.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.namespace_, a.second.name) <
               std::tie(b.first, b.second.namespace_, b.second.name);
    });
    std::set<std::string> loki_namespaces;
    std::vector<FoundStore> out;
    for (auto& [rank, store] : ranked) {
        // insert reports false for a namespace that already holds a Loki; Elasticsearch and
        // OpenSearch stores are never deduplicated.
        if (store.kind == LogStoreKind::loki && !loki_namespaces.insert(store.namespace_).second)
            continue;
        out.push_back(std::move(store));
    }
    return out;
}

boost::asio::awaitable<Result<std::vector<FoundStore>>>
discover_log_stores(LogStores& stores, const std::string& cluster_id,
                    const kube::KubeClient& client, bool refresh) {
    // A remembered list is returned without contacting the cluster; otherwise the Services of
    // every namespace are listed.
    if (!refresh)
        if (auto recent = stores.recent_discovery(cluster_id))
            co_return std::move(*recent);
    auto services = co_await client.get("/api/v1/services");
    // A failed listing goes through the cluster error classification and nothing is remembered, so
    // the next call lists again.
    if (!services.ok())
        co_return kube::classify_cluster_error(services.error());
    auto found = found_stores_of(*services);
    stores.remember_discovery(cluster_id, found);
    co_return found;
}

// Matches the exact "<namespace>/<name>" text, e.g. "logging/loki-gateway", and moves the first
// equal entry out of the by-value list.
std::optional<FoundStore> find_discovered_store(std::vector<FoundStore> stores,
                                                std::string_view key) {
    for (auto& store : stores)
        if (store.namespace_ + "/" + store.name == key)
            return std::move(store);
    return std::nullopt;
}

} // namespace velor::logstore
