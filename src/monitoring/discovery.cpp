/*
 * Finds the Prometheus server Services of a cluster by listing all Services through the Kubernetes
 * API and judging each by its name, labels and ports. discover_prometheus returns Monitoring's
 * cached list unless fresh is set. Otherwise list_fresh classifies the items, drops
 * prometheus-operated entries in namespaces that also hold a kube-prometheus-stack entry, sorts by
 * kind order and then namespace, and stores the result for the cluster. check_prometheus_target
 * validates a PromRef against the cached list first and falls back to a fresh listing.
 */
#include "monitoring/discovery.hpp"

#include <algorithm>
#include <array>

namespace velor::monitoring {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

// These words are matched as substrings of the lowercased name and reject a Service even when its
// ending is accepted. For example, "thanos-prometheus" is rejected.
constexpr std::array<std::string_view, 9> excluded_words{
    "alertmanager", "node-exporter", "operator", "kube-state-metrics", "pushgateway",
    "adapter",      "blackbox",      "grafana",  "thanos"};
constexpr std::array<std::string_view, 4> accepted_endings{
    "prometheus", "prometheus-server", "prometheus-operated", "prometheus-k8s"};

const json* member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_member(const json& object, std::string_view key) {
    const auto* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Port preference: first a port named web, http or http-web with an integer port, then 9090, then
// 80, then the first port. For example, [{name:"metrics",port:8080},{port:80}] gives "80".
std::optional<std::string> chosen_port(const json& service) {
    const auto* spec = member(service, "spec");
    const auto* ports = spec ? member(*spec, "ports") : nullptr;
    if (!ports || !ports->is_array() || ports->empty())
        return std::nullopt;
    auto number = [](const json& port) -> std::optional<std::int64_t> {
        const auto* value = member(port, "port");
        if (value && value->is_number_integer())
            return value->get<std::int64_t>();
        return std::nullopt;
    };
    for (const auto& port : *ports) {
        auto name = text_member(port, "name");
        if (name == "web" || name == "http" || name == "http-web")
            if (auto n = number(port))
                return std::to_string(*n);
    }
    for (std::int64_t wanted : {9090, 80})
        for (const auto& port : *ports)
            if (number(port) == wanted)
                return std::to_string(wanted);
    // The first port counts only if its port is an integer. Otherwise there is no port, and the
    // Service is not classified at all.
    if (auto n = number((*ports)[0]))
        return std::to_string(*n);
    return std::nullopt;
}

awaitable<Result<std::vector<PrometheusService>>> list_fresh(Monitoring& monitoring,
                                                             const kube::KubeClient& client,
                                                             const std::string& cluster_id) {
    auto listed = co_await client.get("/api/v1/services");
    // A failed listing is reported through the same mapping used for proxied Prometheus calls.
    if (!listed.ok())
        co_return map_proxy_failure(listed.error());
    std::vector<ClassifiedService> found;
    if (const auto* items = member(*listed, "items"); items && items->is_array())
        for (const auto& item : *items)
            if (auto classified = classify_prometheus_service(item))
                found.push_back(std::move(*classified));
    // Order 1 marks kube-prometheus-stack entries.
    std::vector<std::string> stack_namespaces;
    for (const auto& f : found)
        if (f.order == 1)
            stack_namespaces.push_back(f.service.namespace_);
    // A prometheus-operated Service (order 3) that shares a namespace with a stack Service is
    // removed, so only the stack entry remains for that namespace.
    std::erase_if(found, [&](const ClassifiedService& f) {
        return f.order == 3 && std::find(stack_namespaces.begin(), stack_namespaces.end(),
                                         f.service.namespace_) != stack_namespaces.end();
    });
    // The sort is stable, so entries with the same order and namespace keep the API's listing
    // order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.order != b.order)
            return a.order < b.order;
        return a.service.namespace_ < b.service.namespace_;
    });
    std::vector<PrometheusService> list;
    list.reserve(found.size());
    for (auto& f : found)
        list.push_back(std::move(f.service));
    // The list is stored even when it is empty, so an empty result is reused like any other.
    monitoring.store(cluster_id, list);
    co_return list;
}

// All three fields must match exactly.
bool names(const std::vector<PrometheusService>& list, const PromRef& ref) {
    return std::any_of(list.begin(), list.end(), [&](const PrometheusService& s) {
        return s.namespace_ == ref.namespace_ && s.name == ref.name && s.port == ref.port;
    });
}

} // namespace

std::optional<ClassifiedService> classify_prometheus_service(const json& service) {
    const auto* metadata = member(service, "metadata");
    if (!metadata)
        return std::nullopt;
    const auto* name_value = member(*metadata, "name");
    if (!name_value || !name_value->is_string())
        return std::nullopt;
    const auto name = name_value->get<std::string>();
    // Only ASCII letters are lowercased. Both the word checks and the ending checks use this
    // lowercased copy.
    std::string lowered = name;
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (auto word : excluded_words)
        if (lowered.find(word) != std::string::npos)
            return std::nullopt;
    if (std::none_of(accepted_endings.begin(), accepted_endings.end(),
                     [&](std::string_view end) { return lowered.ends_with(end); }))
        return std::nullopt;
    auto port = chosen_port(service);
    if (!port)
        return std::nullopt;
    ClassifiedService out;
    out.service.namespace_ = text_member(*metadata, "namespace");
    out.service.name = name;
    out.service.port = *port;
    const auto* labels = member(*metadata, "labels");
    // Only the presence of a release label matters, whatever its value.
    const bool has_release = labels && member(*labels, "release");
    const bool app_label = labels && text_member(*labels, "app") == "kube-prometheus-stack-prometheus" &&
                           member(*labels, "app")->is_string();
    static constexpr std::array<std::string_view, 5> kinds{
        "Rancher Monitoring", "kube-prometheus-stack", "Prometheus chart",
        "Prometheus (operator)", "Prometheus"};
    // The checks run in sequence and the first match wins. For example,
    // "kube-prometheus-stack-prometheus" with a release label gets 1, "prometheus-operated"
    // without the app label gets 3, and plain "prometheus" gets 4.
    if (out.service.namespace_ == "cattle-monitoring-system" &&
        lowered == "rancher-monitoring-prometheus")
        out.order = 0;
    else if (app_label || (has_release && lowered.ends_with("-prometheus")))
        out.order = 1;
    else if (lowered.ends_with("prometheus-server"))
        out.order = 2;
    else if (lowered == "prometheus-operated")
        out.order = 3;
    else
        out.order = 4;
    // The order, 0 to 4, indexes kinds directly.
    out.service.kind = std::string(kinds[static_cast<std::size_t>(out.order)]);
    return out;
}

awaitable<Result<std::vector<PrometheusService>>>
discover_prometheus(Monitoring& monitoring, const kube::KubeClient& client,
                    const std::string& cluster_id, bool fresh) {
    if (!fresh)
        if (auto cached = monitoring.fresh_list(cluster_id))
            co_return std::move(*cached);
    co_return co_await list_fresh(monitoring, client, cluster_id);
}

awaitable<Status> check_prometheus_target(Monitoring& monitoring, const kube::KubeClient& client,
                                          const std::string& cluster_id, const PromRef& ref) {
    // Checking the cached list first avoids an API call in the common case. A Service that is
    // absent from it triggers the forced refresh below, which also replaces the cache.
    VELOR_CO_TRY(auto cached, co_await discover_prometheus(monitoring, client, cluster_id, false));
    if (names(cached, ref))
        co_return Status{};
    VELOR_CO_TRY(auto fresh, co_await discover_prometheus(monitoring, client, cluster_id, true));
    if (names(fresh, ref))
        co_return Status{};
    co_return AppError::make(ErrorCode::invalid_input,
                             "This is not a Prometheus service of the cluster.");
}

} // namespace velor::monitoring
