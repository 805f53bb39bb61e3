/*
 * Builds the size estimate for a planned stack, the image list with mirrored references, and a
 * hand-run install script. estimate_cost picks the metrics or the logs formula. Each fills the
 * component list first and then sums it with add_totals. cost_json writes the estimate with absent
 * or non-finite numbers as null. install_script passes every argument through shell_quote,
 * including those from helm_install_args.
 */
#include "observability/cost.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/json_write.hpp"

namespace velor::observability {

namespace {

using nlohmann::ordered_json;

// Floor at 10, cap at the 32-bit maximum, then round up to a multiple of 5: raw 12 gives 15, raw 3
// gives 10, and raw 20 stays 20.
std::uint32_t suggested_disk(double raw) {
    raw = std::max(raw, 10.0);
    raw = std::clamp(raw, 0.0, 4294967295.0);
    auto value = static_cast<std::uint64_t>(raw);
    value = (value + 4) / 5 * 5;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 4294967295ull));
}

std::string one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

std::string no_decimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
}

// Adds onto the totals rather than setting them, so it must run once, after the component list is
// final. Each component counts count times, so a per-node part on 3 nodes adds three times its
// requests.
void add_totals(CostEstimate& cost) {
    for (const auto& c : cost.components) {
        cost.total_cpu_m += c.count * c.resources.cpu_m;
        cost.total_memory_request_mi += c.count * c.resources.memory_mi;
        cost.total_memory_limit_mi += c.count * c.resources.limit_mi;
    }
}

// 2880 is the number of 30-second samples in a day. The raw size is that times 2 bytes, times the
// days, plus 30%, in GiB rounded up. Example: 100000 series for 15 days gives about 10.46, so 11,
// so a suggested 15 GiB.
CostEstimate metrics_cost(const SetupChoices& choices, const ClusterSize& size) {
    CostEstimate cost;
    const auto series = estimated_series(size);
    const auto days = choices.retention_days;
    const double raw = std::ceil(static_cast<double>(series * 2880) * 2.0 * days * 1.3 *
                                 (1.0 / 1073741824.0));
    cost.suggested_disk_gi = suggested_disk(raw);
    cost.disk_basis = "about " + std::to_string(series) + " series \xC3\x97 a sample every 30 s \xC3\x97 " +
                      std::to_string(days) + " days \xC3\x97 2 bytes + 30% headroom";
    // A cluster reporting zero nodes still plans one per-node pod, so per-node counts and totals
    // never drop to zero.
    const std::uint32_t nodes = std::max<std::uint32_t>(size.nodes, 1);
    cost.components = {{"Prometheus", false, 1, prometheus_resources(series)},
                       {"Prometheus operator", false, 1, operator_resources},
                       {"kube-state-metrics", false, 1, kube_state_metrics_resources},
                       {"node-exporter", true, nodes, node_exporter_resources}};
    // Appended before add_totals, so Alertmanager's requests reach the totals.
    if (choices.alertmanager)
        cost.components.push_back({"Alertmanager", false, 1, alertmanager_resources});
    cost.series = series;
    add_totals(cost);
    return cost;
}

// Logs are taken to shrink fivefold on disk. Example: 10000 bytes/s is 864 MB a day; 7 days gives
// 6.048e9 / 5 times 1.3, about 1.46 GiB, so 2, so a suggested 10 GiB.
CostEstimate logs_cost(const SetupChoices& choices, const ClusterSize& size) {
    CostEstimate cost;
    const double rate = loki_log_rate(size);
    // The word only reflects whether the cluster size carried a measured rate; the rate itself
    // comes from loki_log_rate.
    const std::string basis = size.log_bytes_per_sec ? "measured" : "assumed";
    const double per_day = rate * 86400.0;
    const auto days = choices.retention_days;
    const double raw = std::ceil(days * per_day / 5.0 * 1.3 * (1.0 / 1073741824.0));
    cost.suggested_disk_gi = suggested_disk(raw);
    // A gigabyte a day or more shows one decimal in GB. Less shows whole MB with a floor of 1, so
    // a nearly silent cluster reads "1 MB".
    const std::string volume = per_day >= 1e9 ? one_decimal(per_day / 1e9) + " GB"
                                              : no_decimals(std::max(per_day / 1e6, 1.0)) + " MB";
    cost.disk_basis = volume + " of logs a day (" + basis + ") \xC3\x97 " + std::to_string(days) +
                      " days \xC3\xB7 5 (compression) + 30% headroom";
    const std::uint32_t nodes = std::max<std::uint32_t>(size.nodes, 1);
    cost.components = {{"Loki", false, 1, loki_resources(rate)},
                       {"Loki gateway", false, 1, loki_gateway_resources},
                       {"Alloy (collector)", true, nodes, alloy_resources}};
    cost.log_bytes_per_sec = rate;
    add_totals(cost);
    return cost;
}

bool safe_shell_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
}

} // namespace

// The formula is chosen by the stack argument, not by choices.stack.
CostEstimate estimate_cost(Stack stack, const SetupChoices& choices, const ClusterSize& size) {
    return stack == Stack::metrics ? metrics_cost(choices, size) : logs_cost(choices, size);
}

ordered_json cost_json(const CostEstimate& cost) {
    ordered_json components = ordered_json::array();
    for (const auto& c : cost.components) {
        ordered_json item;
        item["name"] = c.name;
        item["perNode"] = c.per_node;
        item["count"] = c.count;
        item["cpuRequestM"] = c.resources.cpu_m;
        item["memoryRequestMi"] = c.resources.memory_mi;
        item["memoryLimitMi"] = c.resources.limit_mi;
        components.push_back(std::move(item));
    }
    ordered_json out;
    out["components"] = std::move(components);
    out["totalCpuM"] = cost.total_cpu_m;
    out["totalMemoryRequestMi"] = cost.total_memory_request_mi;
    out["totalMemoryLimitMi"] = cost.total_memory_limit_mi;
    out["suggestedDiskGi"] = cost.suggested_disk_gi;
    out["diskBasis"] = cost.disk_basis;
    // JSON has no NaN or infinity, so a non-finite rate is written as null, like an absent one.
    // series is set only by the metrics estimate, so it is null for logs.
    out["logBytesPerSec"] = cost.log_bytes_per_sec && std::isfinite(*cost.log_bytes_per_sec)
                                ? ordered_json(*cost.log_bytes_per_sec)
                                : ordered_json(nullptr);
    out["series"] = cost.series ? ordered_json(*cost.series) : ordered_json(nullptr);
    return out;
}

std::vector<std::string> stack_images(Stack stack, bool alertmanager) {
    // The logs list ignores the alertmanager flag.
    if (stack == Stack::logs)
        return {"docker.io/grafana/loki:3.6.11", "docker.io/nginxinc/nginx-unprivileged:1.29-alpine",
                "docker.io/grafana/alloy:v1.21.2",
                "quay.io/prometheus-operator/prometheus-config-reloader:v0.94.2"};
    std::vector<std::string> images{
        "quay.io/prometheus/prometheus:v3.15.0-distroless",
        "quay.io/prometheus-operator/prometheus-operator:v0.94.1",
        "quay.io/prometheus-operator/prometheus-config-reloader:v0.94.1",
        "registry.k8s.io/kube-state-metrics/kube-state-metrics:v2.20.0",
        "quay.io/prometheus/node-exporter:v1.12.1-distroless"};
    if (alertmanager)
        images.emplace_back("quay.io/prometheus/alertmanager:v0.34.1");
    return images;
}

// The first path segment counts as a registry host only when it holds a dot or a colon, or is
// localhost. That host is dropped and the rest goes under the mirror. Example:
// quay.io/prometheus/node-exporter with registry.example.com/mirror becomes
// registry.example.com/mirror/prometheus/node-exporter, while grafana/loki keeps both segments.
std::string mirror_image(std::string_view image, const std::optional<std::string>& registry) {
    if (!registry)
        return std::string(image);
    std::string_view path = image;
    if (auto slash = image.find('/'); slash != std::string_view::npos && slash > 0) {
        auto host = image.substr(0, slash);
        if (host.find('.') != std::string_view::npos || host.find(':') != std::string_view::npos ||
            host == "localhost")
            path = image.substr(slash + 1);
    }
    return *registry + "/" + std::string(path);
}

// Empty text is always quoted, so it stays one argument. Inside single quotes only the quote
// itself is special. It is closed, written escaped and reopened, so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
    if (!text.empty() && std::all_of(text.begin(), text.end(), safe_shell_char))
        return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out += "'";
    return out;
}

// Writes a namespace creation, then one label command that marks the namespace managed and sets
// its pod-security enforce level. Then comes one helm line per release of the stack, each pointing
// at a values file named after its release.
std::string install_script(Stack stack, const SetupChoices& choices) {
    const std::string ns(stack_namespace(stack));
    std::string text = "# " + std::string(stack_word(stack)) +
                       " for one cluster; run with its kubeconfig (bash).\n";
    text += "kubectl create namespace " + shell_quote(ns) + "\n";
    text += "kubectl label namespace " + shell_quote(ns) + " " +
            shell_quote(std::string(managed_label) + "=true") +
            " pod-security.kubernetes.io/enforce=privileged\n";
    for (const auto& release : stack_releases(stack)) {
        text += "helm";
        for (const auto& arg :
             helm_install_args(release, choices, std::string(release.name) + ".values.yaml"))
            text += " " + shell_quote(arg);
        text += "\n";
    }
    return text;
}

} // namespace velor::observability
