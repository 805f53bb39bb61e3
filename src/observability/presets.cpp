/*
 * Builds what the program hands to Helm for each release of a stack: the release list, the
 * argument vector for one upgrade-or-install, and the YAML values file. release_values picks the
 * values builder by release name and prefixes a one-line comment header. Sizing flows from
 * ClusterSize: estimated_series feeds prometheus_resources, loki_log_rate feeds loki_resources,
 * and the smaller components use fixed Resources constants. The registry and pull-secret choices
 * are written into each chart's own key layout, and alloy_config produces the collector
 * configuration embedded in the alloy values.
 */
#include "observability/presets.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/yaml.hpp"

namespace velor::observability {

namespace {

using nlohmann::json;

constexpr std::string_view grafana_repo = "https://grafana.github.io/helm-charts";
constexpr std::string_view community_repo = "https://prometheus-community.github.io/helm-charts";

// Only memory gets a limit; CPU is requested but not limited. For {50, 96, 384} this gives
// requests cpu "50m" and memory "96Mi", and a memory limit of "384Mi".
json resource_block(const Resources& r) {
    return {{"requests",
             {{"cpu", std::to_string(r.cpu_m) + "m"},
              {"memory", std::to_string(r.memory_mi) + "Mi"}}},
            {"limits", {{"memory", std::to_string(r.limit_mi) + "Mi"}}}};
}

// The storageClass key is left out when no class was chosen.
json persistence_block(const std::optional<std::string>& storage_class, std::uint32_t size_gi) {
    json block{{"enabled", true}, {"size", std::to_string(size_gi) + "Gi"}};
    if (storage_class)
        block["storageClass"] = *storage_class;
    return block;
}

// With S3 storage the Prometheus volume still needs a size, so it falls back to 10 GiB.
std::uint32_t disk_size(const SetupChoices& choices) {
    if (const auto* disk = std::get_if<DiskStorage>(&choices.storage))
        return disk->size_gi;
    return 10;
}

json prometheus_values(const SetupChoices& choices, const ClusterSize& size) {
    const auto size_gi = disk_size(choices);
    json claim_spec{{"accessModes", json::array({"ReadWriteOnce"})},
                    {"resources", {{"requests", {{"storage", std::to_string(size_gi) + "Gi"}}}}}};
    // storageClassName is set only when disk storage names a class; S3 storage uses the 10 GiB
    // fallback with no class.
    if (const auto* disk = std::get_if<DiskStorage>(&choices.storage); disk && disk->storage_class)
        claim_spec["storageClassName"] = *disk->storage_class;
    // Size-based retention stops at 85 percent of the volume, truncated: 10 GiB gives 8.5, so
    // "8GB"; 50 GiB gives 42.5, so "42GB".
    const auto retention_size = static_cast<std::uint64_t>(static_cast<double>(size_gi) * 0.85);
    json values{
        {"fullnameOverride", "velor-prometheus"},
        {"grafana", {{"enabled", false}}},
        {"alertmanager",
         {{"enabled", choices.alertmanager},
          {"alertmanagerSpec", {{"resources", resource_block(alertmanager_resources)}}}}},
        {"kubeControllerManager", {{"enabled", false}}},
        {"kubeScheduler", {{"enabled", false}}},
        {"kubeProxy", {{"enabled", false}}},
        {"kubeEtcd", {{"enabled", false}}},
        {"prometheusOperator",
         {{"admissionWebhooks", {{"enabled", false}}},
          {"tls", {{"enabled", false}}},
          {"resources", resource_block(operator_resources)}}},
        {"kube-state-metrics", {{"resources", resource_block(kube_state_metrics_resources)}}},
        {"prometheus-node-exporter", {{"resources", resource_block(node_exporter_resources)}}},
        {"prometheus",
         {{"prometheusSpec",
           {{"retention", std::to_string(choices.retention_days) + "d"},
            {"retentionSize", std::to_string(retention_size) + "GB"},
            {"resources", resource_block(prometheus_resources(estimated_series(size)))},
            {"storageSpec", {{"volumeClaimTemplate", {{"spec", claim_spec}}}}}}}}}};
    // This chart takes both the registry and the pull secrets under global, the secret as a
    // one-element list of name objects.
    if (choices.registry)
        values["global"]["imageRegistry"] = *choices.registry;
    if (choices.pull_secret)
        values["global"]["imagePullSecrets"] = json::array({{{"name", *choices.pull_secret}}});
    return values;
}

json loki_values(const SetupChoices& choices, const ClusterSize& size) {
    // The storage variant decides the object store; the same string goes into the schema's
    // object_store and the compactor's delete_request_store, so the two always agree.
    const auto* s3 = std::get_if<S3Storage>(&choices.storage);
    const std::string object_store = s3 ? "s3" : "filesystem";
    json storage;
    if (s3) {
        // One bucket serves chunks, ruler and admin data.
        storage = {{"type", "s3"},
                   {"bucketNames",
                    {{"chunks", s3->bucket}, {"ruler", s3->bucket}, {"admin", s3->bucket}}},
                   {"s3",
                    {{"endpoint", s3->endpoint},
                     {"region", s3->region},
                     {"s3ForcePathStyle", s3->path_style}}}};
    } else {
        storage = {{"type", "filesystem"}};
    }
    // A single replica whose resources come from the log-rate tier.
    json single{{"replicas", 1}, {"resources", resource_block(loki_resources(loki_log_rate(size)))}};
    if (s3) {
        // With S3 the pod still gets a fixed 10 GiB volume, and the S3 credentials arrive as
        // environment variables from the named secret.
        single["persistence"] = persistence_block(s3->storage_class, 10);
        single["extraEnvFrom"] = json::array({{{"secretRef", {{"name", s3->secret}}}}});
    } else {
        // Precondition: storage that is not S3Storage must hold DiskStorage here, otherwise
        // std::get throws std::bad_variant_access.
        const auto& disk = std::get<DiskStorage>(choices.storage);
        single["persistence"] = persistence_block(disk.storage_class, disk.size_gi);
    }
    // Single-binary mode with the read, write and backend targets scaled to zero. The retention
    // period is in hours, so 7 days gives "168h".
    json values{
        {"deploymentMode", "SingleBinary"},
        {"loki",
         {{"auth_enabled", false},
          {"commonConfig", {{"replication_factor", 1}}},
          {"storage", storage},
          {"schemaConfig",
           {{"configs", json::array({{{"from", "2024-01-01"},
                                      {"store", "tsdb"},
                                      {"object_store", object_store},
                                      {"schema", "v13"},
                                      {"index", {{"prefix", "index_"}, {"period", "24h"}}}}})}}},
          {"limits_config",
           {{"retention_period", std::to_string(24ull * choices.retention_days) + "h"},
            {"volume_enabled", true}}},
          {"compactor", {{"retention_enabled", true}, {"delete_request_store", object_store}}}}},
        {"singleBinary", single},
        {"read", {{"replicas", 0}}},
        {"write", {{"replicas", 0}}},
        {"backend", {{"replicas", 0}}},
        {"chunksCache", {{"enabled", false}}},
        {"resultsCache", {{"enabled", false}}},
        {"lokiCanary", {{"enabled", false}}},
        {"test", {{"enabled", false}}},
        {"minio", {{"enabled", false}}},
        {"sidecar", {{"rules", {{"enabled", false}}}}},
        {"gateway", {{"enabled", true}, {"resources", resource_block(loki_gateway_resources)}}}};
    if (choices.registry)
        values["global"]["imageRegistry"] = *choices.registry;
    // For this chart the pull secrets go at the top level, not under global as for Prometheus.
    if (choices.pull_secret)
        values["imagePullSecrets"] = json::array({{{"name", *choices.pull_secret}}});
    return values;
}

// Runs the collector as a DaemonSet. It mounts the host's /run/log/journal read-only next to
// varlog and sets NODE_NAME from the pod's spec.nodeName, which the generated configuration uses
// to pick this node's pods. For this chart, the registry and pull secrets go under global.image.
json alloy_values(const SetupChoices& choices, std::string_view cluster_name) {
    json values{
        {"controller",
         {{"type", "daemonset"},
          {"volumes",
           {{"extra",
             json::array({{{"name", "runjournal"},
                           {"hostPath", {{"path", "/run/log/journal"}}}}})}}}}},
        {"alloy",
         {{"mounts",
           {{"varlog", true},
            {"extra", json::array({{{"name", "runjournal"},
                                    {"mountPath", "/run/log/journal"},
                                    {"readOnly", true}}})}}},
          {"extraEnv",
           json::array({{{"name", "NODE_NAME"},
                         {"valueFrom", {{"fieldRef", {{"fieldPath", "spec.nodeName"}}}}}}})},
          {"resources", resource_block(alloy_resources)},
          {"configMap", {{"content", alloy_config(cluster_name)}}}}}};
    if (choices.registry)
        values["global"]["image"]["registry"] = *choices.registry;
    if (choices.pull_secret)
        values["global"]["image"]["pullSecrets"] =
            json::array({{{"name", *choices.pull_secret}}});
    return values;
}

std::string without_controls(std::string_view text) {
    // Code points below 32 and 127 to 159; the latter are two bytes in UTF-8 (C2 80 .. C2 9F).
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127)
            continue;
        // A C2 byte at the very end, or one followed by a byte outside 80..9F, is kept as is.
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                // Drops both bytes of the two-byte control character.
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

} // namespace

// For logs, loki comes before alloy; every other stack value gets the metrics release.
std::vector<StackRelease> stack_releases(Stack stack) {
    if (stack == Stack::logs)
        return {{"velor-loki", "loki", grafana_repo, "7.5.0"},
                {"velor-alloy", "alloy", grafana_repo, "1.14.3"}};
    return {{"velor-prometheus", "kube-prometheus-stack", community_repo, "92.13.1"}};
}

std::uint64_t estimated_series(const ClusterSize& size) {
    // Example: 3 nodes, 50 pods and 80 containers give 5000 + 4500 + 2000 + 4800 = 16300 series.
    return 5000ull + 1500ull * size.nodes + 40ull * size.pods + 60ull * size.containers;
}

Resources prometheus_resources(std::uint64_t series) {
    // CPU rises by 1m per 200 series and stops at 2000m; memory is 6 KiB per series, at least 512
    // MiB, and the limit is twice the request. 16300 series gives 281m, 512 and 1024; 1,000,000
    // series gives 2000m, 5859 and 11718.
    const auto cpu = 200 + std::min<std::uint64_t>(series / 200, 1800);
    const auto memory = std::max<std::uint64_t>(512, (6 * series) / 1024);
    // Saturates at the largest uint32 instead of wrapping when the series count is huge.
    const auto clamp = [](std::uint64_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFull));
    };
    return {clamp(cpu), clamp(memory), clamp(2 * memory)};
}

double loki_log_rate(const ClusterSize& size) {
    if (size.log_bytes_per_sec)
        return *size.log_bytes_per_sec;
    // Without a measured rate, 80 containers give 16000 bytes a second; zero containers count as
    // one and give 200.
    return static_cast<double>(std::max<std::uint32_t>(size.containers, 1)) * 200.0;
}

Resources loki_resources(double bytes_per_sec) {
    // Tiers open at 5,000,000 and 1,000,000 bytes a second inclusive; 16000 bytes a second falls
    // into the smallest tier.
    if (bytes_per_sec >= 5'000'000)
        return {1000, 2048, 6144};
    if (bytes_per_sec >= 1'000'000)
        return {500, 1024, 3072};
    return {250, 512, 1536};
}

std::vector<std::string> helm_install_args(const StackRelease& release,
                                           const SetupChoices& choices,
                                           std::string_view values_path) {
    std::string repo(choices.chart_repo ? std::string_view(*choices.chart_repo) : release.repo);
    while (!repo.empty() && repo.back() == '/')
        repo.pop_back();
    std::vector<std::string> args{"upgrade", "--install", std::string(release.name)};
    // An OCI repository is addressed as repo/chart with no --repo flag; any other repository uses
    // the bare chart name plus --repo.
    if (repo.starts_with("oci://")) {
        args.push_back(repo + "/" + std::string(release.chart));
    } else {
        args.emplace_back(release.chart);
        args.emplace_back("--repo");
        args.push_back(repo);
    }
    for (std::string_view arg : {std::string_view("--version"), release.version,
                                 std::string_view("--namespace"), stack_namespace(choices.stack),
                                 std::string_view("--values"), values_path})
        args.emplace_back(arg);
    // The release is tagged with the managed label. --wait makes Helm return only once the
    // resources are ready or the six-minute timeout passes.
    args.emplace_back("--labels");
    args.push_back(std::string(managed_label) + "=true");
    args.emplace_back("--wait");
    args.emplace_back("--timeout");
    args.emplace_back("6m0s");
    return args;
}

std::string release_values(const StackRelease& release, const SetupChoices& choices,
                           const ClusterSize& size, std::string_view cluster_name) {
    // The cluster name goes through without_controls because a newline in it would end this YAML
    // comment line and start content of its own.
    std::string text = "# " + std::string(release.chart) + " " + std::string(release.version) +
                       " \xE2\x80\x94 generated by Velor for " + without_controls(cluster_name) +
                       " (" + std::to_string(choices.retention_days) + " days)\n";
    json tree;
    // The release name chooses the builder; any name other than the two checked goes to the alloy
    // builder.
    if (release.name == "velor-prometheus")
        tree = prometheus_values(choices, size);
    else if (release.name == "velor-loki")
        tree = loki_values(choices, size);
    else
        tree = alloy_values(choices, cluster_name);
    auto yaml = common::yaml::emit(tree);
    // If emitting fails, only the header line is returned and no error is reported.
    if (yaml.ok())
        text += *yaml;
    return text;
}

std::string alloy_config(std::string_view cluster_name) {
    // The cluster name becomes a quoted, escaped JSON string literal, with invalid UTF-8 replaced
    // rather than thrown on, and is pasted into the configuration as is.
    const std::string cluster =
        json(std::string(cluster_name)).dump(-1, ' ', false, json::error_handler_t::replace);
    // Emits one relabel rule that copies a single source label into a target label.
    auto rule = [](std::string_view source, std::string_view target) {
        return "  rule {\n    source_labels = [\"" + std::string(source) +
               "\"]\n    target_label  = \"" + std::string(target) + "\"\n  }\n";
    };
    // The field selector limits discovery to pods on the collector's own node, so each DaemonSet
    // pod tails only its node's containers.
    std::string text =
        "discovery.kubernetes \"pods\" {\n  role = \"pod\"\n  selectors {\n    role  = \"pod\"\n"
        "    field = \"spec.nodeName=\" + sys.env(\"NODE_NAME\")\n  }\n}\n\n"
        "discovery.relabel \"pods\" {\n  targets = discovery.kubernetes.pods.targets\n";
    text += rule("__meta_kubernetes_namespace", "namespace");
    text += rule("__meta_kubernetes_pod_name", "pod");
    text += rule("__meta_kubernetes_pod_container_name", "container");
    text += rule("__meta_kubernetes_pod_node_name", "node");
    // The two source labels are joined with ';', and the regex takes the first non-empty one.
    // ";web" gives "web" and "api;web" gives "api", so app.kubernetes.io/name is preferred over
    // app.
    text += "  rule {\n    source_labels = [\"__meta_kubernetes_pod_label_app_kubernetes_io_name\", "
            "\"__meta_kubernetes_pod_label_app\"]\n    regex         = \"^;*([^;]+)(;.*)?$\"\n"
            "    target_label  = \"app\"\n  }\n";
    text += "  rule {\n    replacement  = " + cluster + "\n    target_label = \"cluster\"\n  }\n}\n\n";
    text += "loki.source.kubernetes \"pods\" {\n  targets    = discovery.relabel.pods.output\n"
            "  forward_to = [loki.write.default.receiver]\n}\n\n";
    // Forwards nowhere; only its rules are used, referenced by the journal sources below.
    text += "loki.relabel \"journal\" {\n  forward_to = []\n";
    text += rule("__journal__systemd_unit", "unit");
    text += "}\n\n";
    // Reads both the persistent and the volatile journal location with the same relabel rules and
    // labels; the volatile one is the path mounted from the host.
    for (auto [name, path] : {std::pair{"node", "/var/log/journal"},
                              std::pair{"node_volatile", "/run/log/journal"}}) {
        text += std::string("loki.source.journal \"") + name + "\" {\n  path          = \"" + path +
                "\"\n  relabel_rules = loki.relabel.journal.rules\n"
                "  labels        = {job = \"node/journal\", node = sys.env(\"NODE_NAME\"), "
                "cluster = " +
                cluster + "}\n  forward_to    = [loki.write.default.receiver]\n}\n\n";
    }
    // Every source forwards here. The push address is a fixed in-cluster address and is not
    // derived from the release names above.
    text += "loki.write \"default\" {\n  endpoint {\n"
            "    url = \"http://velor-loki-gateway.velor-loki.svc.cluster.local/loki/api/v1/push\"\n"
            "  }\n}\n";
    return text;
}

} // namespace velor::observability
