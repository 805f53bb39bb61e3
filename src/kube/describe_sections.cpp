/*
 * Writes a DescribeInput as describe text through a DescribeWriter. describe_kind_sections chooses
 * the layout: core Pod, Node, Secret and Service each have their own, four workload kinds share
 * one in any group, and everything else gets a generic body. Events are written after every
 * layout. Layouts read members by dotted paths through at_path and text_at. They write headings,
 * field lines, map fields and tables at nesting levels. The helpers for containers, probes,
 * volumes, conditions and resource sums are shared between layouts.
 */
#include "kube/describe_sections.hpp"

#include <cmath>
#include <string_view>

#include "common/unicode.hpp"

namespace velor::kube::describe {

namespace {

using namespace std::string_view_literals;

// The separator goes only between items, so one item gives itself and none gives "".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += separator;
        out += items[i];
    }
    return out;
}

std::string none_if_empty(std::string text) {
    return text.empty() ? std::string("<none>") : text;
}

std::string text_at(const Json& root, std::string_view path) {
    return value_text(at_path(root, path));
}

// std::round rounds halves away from zero before the cast, so 2.5 gives "3" and 0.4 gives "0".
std::string rounded(double value) {
    return std::to_string(static_cast<long long>(std::round(value)));
}

// "k1=v1,k2=v2" in key order, unsorted otherwise and with every key; "<none>" for no map.
std::string selector_text(const Json* map) {
    if (!map || !map->is_object() || map->empty())
        return "<none>";
    std::vector<std::string> items;
    for (const auto& [key, value] : map->items())
        items.push_back(key + "=" + value_text(&value));
    return join(items, ",");
}

// The members of an object as lines at `level`, sorted by key.
void write_members(DescribeWriter& out, int level, const Json* map) {
    // A null or non-object map writes nothing.
    if (!map || !map->is_object())
        return;
    for (const auto& [key, value] : map->items())
        out.write_field_line(level, key, value_text(&value));
}

void write_resource_heading(DescribeWriter& out, int level, std::string_view title,
                            const Json* resources) {
    // The heading is skipped for an absent or empty map, so no bare "Limits" or "Requests" heading
    // appears; members go one level deeper.
    if (!resources || !resources->is_object() || resources->empty())
        return;
    out.write_heading(level, title);
    write_members(out, level + 1, resources);
}

void write_volumes(DescribeWriter& out, int level, const Json* volumes) {
    // Without volumes nothing is written; each volume becomes one line of its name and the summary
    // from describe_volumes.
    const auto& items = array_items(volumes);
    if (items.empty())
        return;
    out.write_heading(level, "Volumes");
    for (const auto& volume : items)
        out.write_field_line(level + 1, text_at(volume, "name"), describe_volumes(volume));
}

void write_environment(DescribeWriter& out, int level, const Json& container) {
    const auto& env = array_items(at_path(container, "env"));
    const auto& env_from = array_items(at_path(container, "envFrom"));
    if (env.empty() && env_from.empty()) {
        out.write_field_line(level, "Environment", "<none>");
        return;
    }
    out.write_heading(level, "Environment");
    // envFrom sources are listed before the variables. A source with neither a string
    // configMapRef.name nor a string secretRef.name writes no line.
    for (const auto& source : env_from) {
        const auto* config_map = at_path(source, "configMapRef.name");
        const auto* secret = at_path(source, "secretRef.name");
        if (config_map && config_map->is_string())
            out.write_text_line(level + 1,
                                "ConfigMap " + config_map->get<std::string>() + " (all keys)");
        else if (secret && secret->is_string())
            out.write_text_line(level + 1, "Secret " + secret->get<std::string>() + " (all keys)");
    }
    // A literal value is tried first, then secret, config map and field references. A secretKeyRef
    // with key "password" and name "db" gives "<set to the key 'password' in secret 'db'>". A
    // variable matching none of these is written with an empty value.
    for (const auto& variable : env) {
        std::string value;
        const auto* literal = at_path(variable, "value");
        if (literal && literal->is_string())
            value = literal->get<std::string>();
        else if (is_set(at_path(variable, "valueFrom.secretKeyRef")))
            value = "<set to the key '" + text_at(variable, "valueFrom.secretKeyRef.key") +
                    "' in secret '" + text_at(variable, "valueFrom.secretKeyRef.name") + "'>";
        else if (is_set(at_path(variable, "valueFrom.configMapKeyRef")))
            value = "<set to the key '" + text_at(variable, "valueFrom.configMapKeyRef.key") +
                    "' of config map '" + text_at(variable, "valueFrom.configMapKeyRef.name") +
                    "'>";
        else if (is_set(at_path(variable, "valueFrom.fieldRef")))
            value = "(" + text_at(variable, "valueFrom.fieldRef.fieldPath") + ")";
        out.write_field_line(level + 1, text_at(variable, "name"), value);
    }
}

void write_mounts(DescribeWriter& out, int level, const Json& container) {
    const auto& mounts = array_items(at_path(container, "volumeMounts"));
    if (mounts.empty()) {
        out.write_field_line(level, "Mounts", "<none>");
        return;
    }
    out.write_heading(level, "Mounts");
    // Each mount reads like "/data from cache (ro)"; an absent or non-true readOnly gives "rw".
    for (const auto& mount : mounts)
        out.write_text_line(level + 1, text_at(mount, "mountPath") + " from " +
                                           text_at(mount, "name") + " (" +
                                           (is_true(at_path(mount, "readOnly")) ? "ro" : "rw") +
                                           ")");
}

const Json* container_status(const Json& pod, const std::string& name) {
    // Init container statuses are searched before regular ones and the first name match wins;
    // nullptr when no status has that name.
    for (auto path : {"status.initContainerStatuses"sv, "status.containerStatuses"sv})
        for (const auto& status : array_items(at_path(pod, path)))
            if (text_at(status, "name") == name)
                return &status;
    return nullptr;
}

void write_pod_containers(DescribeWriter& out, const Json& pod, std::string_view path,
                          std::string_view title) {
    // The title sits at level 0, each container name at level 1 and its details at level 2, which
    // is the level describe_container_state writes its labels at.
    const auto& containers = array_items(at_path(pod, path));
    if (containers.empty())
        return;
    out.write_heading(0, title);
    for (const auto& container : containers) {
        auto name = text_at(container, "name");
        out.write_heading(1, name);
        describe_container(out, 2, container);
        const auto* status = container_status(pod, name);
        // Without a matching status, the State, Ready and Restart Count lines are left out for
        // that container.
        if (!status)
            continue;
        describe_container_state(out, "State", at_path(*status, "state"));
        describe_container_state(out, "Last State", at_path(*status, "lastState"));
        out.write_field_line(2, "Ready", is_true(at_path(*status, "ready")) ? "true" : "false");
        // A missing restartCount is written as 0.
        out.write_field_line(2, "Restart Count",
                             std::to_string(int_or(at_path(*status, "restartCount"), 0)));
    }
}

std::string toleration_text(const Json& toleration) {
    // The line reads "key:effect op=operator", with or_none's text when key or operator is
    // missing; tolerationSeconds, when it is an integer, adds for example " for 300s".
    auto text = or_none(at_path(toleration, "key")) + ":" + text_at(toleration, "effect") +
                " op=" + or_none(at_path(toleration, "operator"));
    if (auto seconds = integer_of(at_path(toleration, "tolerationSeconds")))
        text += " for " + std::to_string(*seconds) + "s";
    return text;
}

std::string taint_text(const Json& taint) {
    // "dedicated=gpu:NoSchedule"; an empty value drops the "=value" part and leaves "key:effect".
    auto text = text_at(taint, "key");
    auto value = text_at(taint, "value");
    if (!value.empty())
        text += "=" + value;
    return text + ":" + text_at(taint, "effect");
}

std::string share_of(double sum, const Json& node, std::string_view allocatable_path) {
    // The allocatable value must be a string that parses to a positive number, otherwise no share
    // is added. A sum of 0.5 against an allocatable that parses to 2 gives " (25%)".
    const auto* allocatable = at_path(node, allocatable_path);
    if (!allocatable || !allocatable->is_string())
        return {};
    auto total = parse_quantity(allocatable->get<std::string>());
    if (!total || *total <= 0)
        return {};
    return " (" + rounded(sum / *total * 100) + "%)";
}

void write_allocated_resources(DescribeWriter& out, const Json& node,
                               const std::vector<Json>& pods) {
    auto sums = sum_pod_resources(pods);
    // CPU sums are in cores and are written in millicores, so 0.25 becomes "250m".
    auto cpu = [&](double sum) {
        return rounded(sum * 1000) + "m" + share_of(sum, node, "status.allocatable.cpu");
    };
    // Memory sums are divided by 2^20, so 536870912 becomes "512Mi".
    auto memory = [&](double sum) {
        return rounded(sum / 0x1p20) + "Mi" + share_of(sum, node, "status.allocatable.memory");
    };
    out.write_heading(0, "Allocated resources");
    // The sums cover the same pod list the node layout tables, so requests and limits only count
    // those pods.
    out.write_table({"Resource", "Requests", "Limits"},
                    {{"cpu", cpu(sums.cpu_requests), cpu(sums.cpu_limits)},
                     {"memory", memory(sums.memory_requests), memory(sums.memory_limits)}});
}

void write_port_lines(DescribeWriter& out, const Json& port) {
    auto name = text_at(port, "name");
    // A port without a name is written as "<unset>". The name, two spaces and "port/protocol" form
    // the value, as in "http  80/TCP".
    if (name.empty())
        name = "<unset>";
    auto protocol = text_at(port, "protocol");
    out.write_field_line(0, "Port", name + "  " + text_at(port, "port") + "/" + protocol);
    out.write_field_line(0, "TargetPort", text_at(port, "targetPort") + "/" + protocol);
    auto node_port = text_at(port, "nodePort");
    // The NodePort line appears only when the port has one.
    if (!node_port.empty())
        out.write_field_line(0, "NodePort", name + "  " + node_port + "/" + protocol);
}

std::string replica_line(const Json& object) {
    // An absent spec.replicas counts as 1 and every absent status count as 0, giving for example
    // "3 desired | 3 updated | 3 total | 2 available | 1 unavailable".
    return std::to_string(int_or(at_path(object, "spec.replicas"), 1)) + " desired | " +
           std::to_string(int_or(at_path(object, "status.updatedReplicas"), 0)) + " updated | " +
           std::to_string(int_or(at_path(object, "status.replicas"), 0)) + " total | " +
           std::to_string(int_or(at_path(object, "status.availableReplicas"), 0)) +
           " available | " +
           std::to_string(int_or(at_path(object, "status.unavailableReplicas"), 0)) +
           " unavailable";
}

std::string count_at(const Json& object, std::string_view path) {
    return std::to_string(int_or(at_path(object, path), 0));
}

void write_workload_lines(DescribeWriter& out, const Json& object, const std::string& kind) {
    // Job and DaemonSet have their own lines; every other kind reaching this point takes the
    // Replicas and strategy lines.
    if (kind == "Job") {
        out.write_field_line(0, "Parallelism", text_at(object, "spec.parallelism"));
        out.write_field_line(0, "Completions", or_none(at_path(object, "spec.completions")));
        out.write_field_line(0, "Backoff Limit", or_none(at_path(object, "spec.backoffLimit")));
        out.write_field_line(0, "Start Time",
                             out.time_with_age(text_at(object, "status.startTime")));
        out.write_field_line(0, "Pods Statuses",
                             count_at(object, "status.active") + " Active / " +
                                 count_at(object, "status.succeeded") + " Succeeded / " +
                                 count_at(object, "status.failed") + " Failed");
    } else if (kind == "DaemonSet") {
        out.write_field_line(0, "Desired Number of Nodes Scheduled",
                             count_at(object, "status.desiredNumberScheduled"));
        out.write_field_line(0, "Current Number of Nodes Scheduled",
                             count_at(object, "status.currentNumberScheduled"));
        out.write_field_line(0, "Number of Nodes Misscheduled",
                             count_at(object, "status.numberMisscheduled"));
        out.write_field_line(0, "Pods Status",
                             count_at(object, "status.numberReady") + " Ready / " +
                                 count_at(object, "status.numberAvailable") + " Available");
    } else {
        out.write_field_line(0, "Replicas", replica_line(object));
        auto strategy = text_at(object, "spec.strategy.type");
        // Without spec.strategy.type, nothing follows the Replicas line.
        if (strategy.empty())
            return;
        out.write_field_line(0, "StrategyType", strategy);
        const auto* rolling = at_path(object, "spec.strategy.rollingUpdate");
        // The rolling-update line is written only when spec.strategy.rollingUpdate is set; its two
        // values are read from that member.
        if (is_set(rolling))
            out.write_field_line(0, "RollingUpdateStrategy",
                                 text_at(*rolling, "maxUnavailable") + " max unavailable, " +
                                     text_at(*rolling, "maxSurge") + " max surge");
    }
}

} // namespace

std::string describe_kind_sections(const DescribeInput& input, std::int64_t now_seconds) {
    DescribeWriter out(now_seconds);
    const auto& object = input.object;
    auto kind = text_at(object, "kind");
    // An apiVersion without '/' marks the core group: "v1" is core, "apps/v1" is not. The four
    // workload kinds below are matched by kind alone.
    bool core = text_at(object, "apiVersion").find('/') == std::string::npos;
    if (core && kind == "Pod")
        describe_pod(out, input);
    else if (core && kind == "Node")
        describe_node(out, input);
    else if (core && kind == "Secret")
        describe_secret(out, input);
    else if (core && kind == "Service")
        describe_service(out, input);
    else if (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet" ||
             kind == "Job")
        describe_workload(out, input);
    else
        describe_generic_body(out, object);
    // Events follow whichever layout was chosen.
    describe_events(out, input.events);
    return std::move(out).take();
}

// Pod fields come in a fixed order: header, scheduling and status lines, init containers then
// containers, conditions, volumes, QoS, node selectors and tolerations.
void describe_pod(DescribeWriter& out, const DescribeInput& input) {
    const auto& pod = input.object;
    describe_metadata_header(out, pod);
    out.write_field_line(0, "Service Account", or_none(at_path(pod, "spec.serviceAccountName")));
    out.write_field_line(0, "Node", or_none(at_path(pod, "spec.nodeName")));
    out.write_field_line(0, "Start Time", out.time_with_age(text_at(pod, "status.startTime")));
    out.write_field_line(0, "Status", text_at(pod, "status.phase"));
    auto reason = text_at(pod, "status.reason");
    // Reason and Message lines appear only when status.reason is set.
    if (!reason.empty()) {
        out.write_field_line(0, "Reason", reason);
        out.write_field_line(0, "Message", text_at(pod, "status.message"));
    }
    out.write_field_line(0, "IP", or_none(at_path(pod, "status.podIP")));
    write_pod_containers(out, pod, "spec.initContainers", "Init Containers");
    write_pod_containers(out, pod, "spec.containers", "Containers");
    describe_conditions(out, pod);
    write_volumes(out, 0, at_path(pod, "spec.volumes"));
    out.write_field_line(0, "QoS Class", or_none(at_path(pod, "status.qosClass")));
    out.write_map_field(0, "Node-Selectors", at_path(pod, "spec.nodeSelector"));
    std::vector<std::string> tolerations;
    for (const auto& toleration : array_items(at_path(pod, "spec.tolerations")))
        tolerations.push_back(toleration_text(toleration));
    out.write_field_line(0, "Tolerations", none_if_empty(join(tolerations, ", ")));
}

// No metadata header is used here: name, roles and labels are written directly.
void describe_node(DescribeWriter& out, const DescribeInput& input) {
    const auto& node = input.object;
    out.write_field_line(0, "Name", text_at(node, "metadata.name"));
    out.write_field_line(0, "Roles",
                         none_if_empty(join(node_roles(at_path(node, "metadata.labels")), ",")));
    out.write_map_field(0, "Labels", at_path(node, "metadata.labels"));
    out.write_field_line(0, "CreationTimestamp",
                         out.time_with_age(text_at(node, "metadata.creationTimestamp")));
    std::vector<std::string> taints;
    for (const auto& taint : array_items(at_path(node, "spec.taints")))
        taints.push_back(taint_text(taint));
    out.write_field_line(0, "Taints", none_if_empty(join(taints, ", ")));
    out.write_field_line(0, "Unschedulable",
                         is_true(at_path(node, "spec.unschedulable")) ? "true" : "false");
    describe_conditions(out, node);
    out.write_heading(0, "Addresses");
    for (const auto& address : array_items(at_path(node, "status.addresses")))
        out.write_field_line(1, text_at(address, "type"), text_at(address, "address"));
    out.write_heading(0, "Capacity");
    write_members(out, 1, at_path(node, "status.capacity"));
    out.write_heading(0, "Allocatable");
    write_members(out, 1, at_path(node, "status.allocatable"));
    out.write_heading(0, "System Info");
    // Label and path pairs are written in this order under System Info.
    static constexpr std::pair<std::string_view, std::string_view> info[] = {
        {"OS Image", "status.nodeInfo.osImage"},
        {"Kernel Version", "status.nodeInfo.kernelVersion"},
        {"Container Runtime", "status.nodeInfo.containerRuntimeVersion"},
        {"Kubelet Version", "status.nodeInfo.kubeletVersion"},
        {"Architecture", "status.nodeInfo.architecture"},
    };
    for (const auto& [label, path] : info)
        out.write_field_line(1, label, text_at(node, path));
    // The count is the number of pods describe_object fetched, which already excludes Succeeded
    // and Failed pods.
    out.write_field_line(0, "Non-terminated Pods",
                         "(" + std::to_string(input.node_pods.size()) + " in total)");
    std::vector<std::vector<std::string>> rows;
    for (const auto& pod : input.node_pods)
        rows.push_back({text_at(pod, "metadata.namespace"), text_at(pod, "metadata.name"),
                        out.age_text(text_at(pod, "metadata.creationTimestamp"))});
    out.write_table({"Namespace", "Name", "Age"}, rows);
    write_allocated_resources(out, node, input.node_pods);
}

void describe_service(DescribeWriter& out, const DescribeInput& input) {
    const auto& service = input.object;
    describe_metadata_header(out, service);
    // The selector comes from spec.selector as a flat label map.
    out.write_field_line(0, "Selector", selector_text(at_path(service, "spec.selector")));
    out.write_field_line(0, "Type", text_at(service, "spec.type"));
    std::vector<std::string> ips;
    for (const auto& ip : array_items(at_path(service, "spec.clusterIPs")))
        ips.push_back(value_text(&ip));
    out.write_field_line(0, "IP", none_if_empty(join(ips, ",")));
    auto external = text_at(service, "spec.externalName");
    if (!external.empty())
        out.write_field_line(0, "External Name", external);
    const auto& ingress = array_items(at_path(service, "status.loadBalancer.ingress"));
    // Each ingress entry shows its ip, or its hostname when the ip is empty; the line is skipped
    // with no ingress.
    if (!ingress.empty()) {
        std::vector<std::string> entries;
        for (const auto& entry : ingress) {
            auto ip = text_at(entry, "ip");
            entries.push_back(ip.empty() ? text_at(entry, "hostname") : ip);
        }
        out.write_field_line(0, "LoadBalancer Ingress", join(entries, ", "));
    }
    for (const auto& port : array_items(at_path(service, "spec.ports")))
        write_port_lines(out, port);
    out.write_field_line(0, "Endpoints", none_if_empty(join(input.endpoints, ",")));
    out.write_field_line(0, "Session Affinity", text_at(service, "spec.sessionAffinity"));
}

// The Data heading is written even when there are no entries; sizes come in the order of
// secret_entries.
void describe_secret(DescribeWriter& out, const DescribeInput& input) {
    describe_metadata_header(out, input.object);
    out.write_field_line(0, "Type", text_at(input.object, "type"));
    out.write_heading(0, "Data");
    for (const auto& [key, size] : input.secret_entries)
        out.write_field_line(1, key, std::to_string(size) + " bytes");
}

void describe_workload(DescribeWriter& out, const DescribeInput& input) {
    const auto& object = input.object;
    describe_metadata_header(out, object);
    // Only spec.selector.matchLabels is read for this line.
    out.write_field_line(0, "Selector",
                         selector_text(at_path(object, "spec.selector.matchLabels")));
    write_workload_lines(out, object, text_at(object, "kind"));
    out.write_heading(0, "Pod Template");
    out.write_map_field(1, "Labels", at_path(object, "spec.template.metadata.labels"));
    out.write_field_line(1, "Service Account",
                         or_none(at_path(object, "spec.template.spec.serviceAccountName")));
    out.write_heading(1, "Containers");
    // Pod template containers are written one level deeper than pod containers, with names at
    // level 2 and details at level 3.
    for (const auto& container : array_items(at_path(object, "spec.template.spec.containers"))) {
        out.write_heading(2, text_at(container, "name"));
        describe_container(out, 3, container);
    }
    write_volumes(out, 1, at_path(object, "spec.template.spec.volumes"));
    describe_conditions(out, object);
}

void describe_container(DescribeWriter& out, int level, const Json& container) {
    out.write_field_line(level, "Image", text_at(container, "image"));
    std::vector<std::string> ports;
    // Each port reads as "containerPort/protocol"; an empty protocol is written as "TCP", as in
    // "8080/TCP".
    for (const auto& port : array_items(at_path(container, "ports"))) {
        auto protocol = text_at(port, "protocol");
        ports.push_back(text_at(port, "containerPort") + "/" +
                        (protocol.empty() ? std::string("TCP") : protocol));
    }
    out.write_field_line(level, "Port", none_if_empty(join(ports, ", ")));
    // Command and Args each get a line only when their array has items, with the words joined by
    // spaces.
    for (auto [label, path] : {std::pair{"Command"sv, "command"sv}, {"Args"sv, "args"sv}}) {
        const auto& items = array_items(at_path(container, path));
        if (items.empty())
            continue;
        std::vector<std::string> words;
        for (const auto& item : items)
            words.push_back(value_text(&item));
        out.write_field_line(level, label, join(words, " "));
    }
    write_resource_heading(out, level, "Limits", at_path(container, "resources.limits"));
    write_resource_heading(out, level, "Requests", at_path(container, "resources.requests"));
    for (auto [label, path] : {std::pair{"Liveness"sv, "livenessProbe"sv},
                               {"Readiness"sv, "readinessProbe"sv},
                               {"Startup"sv, "startupProbe"sv}}) {
        const auto* probe = at_path(container, path);
        // Each probe gets a line only when it is set.
        if (is_set(probe))
            out.write_field_line(level, label, describe_probe(*probe));
    }
    write_environment(out, level, container);
    write_mounts(out, level, container);
}

std::string describe_probe(const Json& probe) {
    // Actions are tried in the order httpGet, tcpSocket, exec, grpc. "<unknown>" stays for a
    // non-object probe or one with none of them.
    std::string action = "<unknown>";
    if (probe.is_object()) {
        if (is_set(at_path(probe, "httpGet"))) {
            auto scheme = common::to_lower(or_none(at_path(probe, "httpGet.scheme")));
            if (scheme == "<none>")
                scheme = "http";
            action = "http-get " + scheme + "://" + text_at(probe, "httpGet.host") + ":" +
                     text_at(probe, "httpGet.port") + text_at(probe, "httpGet.path");
        } else if (is_set(at_path(probe, "tcpSocket"))) {
            action = "tcp-socket :" + text_at(probe, "tcpSocket.port");
        } else if (is_set(at_path(probe, "exec"))) {
            std::vector<std::string> words;
            for (const auto& word : array_items(at_path(probe, "exec.command")))
                words.push_back(value_text(&word));
            action = "exec [" + join(words, " ") + "]";
        } else if (is_set(at_path(probe, "grpc"))) {
            action = "grpc :" + text_at(probe, "grpc.port");
        }
    }
    auto number = [&](std::string_view path, std::int64_t fallback) {
        return std::to_string(int_or(at_path(probe, path), fallback));
    };
    // Absent settings take the defaults 0, 1, 10, 1 and 3 seconds or counts, so a bare httpGet
    // probe ends with "delay=0s timeout=1s period=10s #success=1 #failure=3".
    return action + " delay=" + number("initialDelaySeconds", 0) +
           "s timeout=" + number("timeoutSeconds", 1) + "s period=" + number("periodSeconds", 10) +
           "s #success=" + number("successThreshold", 1) +
           " #failure=" + number("failureThreshold", 3);
}

std::string describe_volumes(const Json& volume) {
    struct Source {
        std::string_view member;
        std::string_view title;
        std::string_view detail; // empty: none
    };
    static constexpr Source sources[] = {
        {"configMap", "ConfigMap", "name"},
        {"secret", "Secret", "secretName"},
        {"persistentVolumeClaim", "PersistentVolumeClaim", "claimName"},
        {"hostPath", "HostPath", "path"},
        {"emptyDir", "EmptyDir", "medium"},
        {"projected", "Projected", ""},
        {"downwardAPI", "DownwardAPI", ""},
        {"csi", "CSI", "driver"},
        {"nfs", "NFS", "server"},
    };
    // Sources are tried in table order and the first one that is set decides the text. A secret
    // with secretName "tls" gives "Secret (tls)", an emptyDir without medium gives "EmptyDir", and
    // no known source gives "<other>".
    for (const auto& source : sources) {
        const auto* value = at_path(volume, source.member);
        if (!is_set(value))
            continue;
        auto detail = source.detail.empty() ? std::string() : text_at(*value, source.detail);
        if (detail.empty())
            return std::string(source.title);
        return std::string(source.title) + " (" + detail + ")";
    }
    return "<other>";
}

void describe_conditions(DescribeWriter& out, const Json& object) {
    const auto& conditions = array_items(at_path(object, "status.conditions"));
    // An absent or empty conditions array writes neither heading nor table.
    if (conditions.empty())
        return;
    out.write_heading(0, "Conditions");
    std::vector<std::vector<std::string>> rows;
    for (const auto& condition : conditions)
        rows.push_back({text_at(condition, "type"), text_at(condition, "status"),
                        text_at(condition, "reason"), text_at(condition, "message")});
    out.write_table({"Type", "Status", "Reason", "Message"}, rows);
}

void describe_container_state(DescribeWriter& out, std::string_view label, const Json* state) {
    // Only the first member of the state object is used; an absent or empty state writes nothing.
    if (!state || !state->is_object() || state->empty())
        return;
    auto first = state->begin();
    const std::string& key = first.key();
    const Json& value = first.value();
    // The three known state keys get capitalized names, and any other key is written as it stands.
    std::string name = key == "running"      ? "Running"
                       : key == "terminated" ? "Terminated"
                       : key == "waiting"    ? "Waiting"
                                             : key;
    out.write_field_line(2, label, name);
    for (auto [line, path] : {std::pair{"Reason"sv, "reason"sv}, {"Message"sv, "message"sv}}) {
        auto text = text_at(value, path);
        if (!text.empty())
            out.write_field_line(3, line, text);
    }
    // Exit Code is written only when exitCode is an integer.
    if (auto code = integer_of(at_path(value, "exitCode")))
        out.write_field_line(3, "Exit Code", std::to_string(*code));
    // Started and Finished times get their age appended, and empty times are skipped.
    for (auto [line, path] : {std::pair{"Started"sv, "startedAt"sv}, {"Finished"sv, "finishedAt"sv}}) {
        auto time = text_at(value, path);
        if (!time.empty())
            out.write_field_line(3, line, out.time_with_age(time));
    }
}

std::vector<std::string> node_roles(const Json* labels) {
    // Each label key under this prefix gives a role from the rest of the key, so
    // "node-role.kubernetes.io/control-plane" gives "control-plane". Label values are ignored, and
    // a key equal to the prefix gives an empty role.
    constexpr std::string_view prefix = "node-role.kubernetes.io/";
    std::vector<std::string> roles;
    if (!labels || !labels->is_object())
        return roles;
    for (const auto& [key, value] : labels->items())
        if (std::string_view(key).starts_with(prefix))
            roles.push_back(key.substr(prefix.size()));
    return roles;
}

PodResourceSums sum_pod_resources(const std::vector<Json>& pods) {
    PodResourceSums sums;
    // Quantities that are missing, not strings, or do not parse add nothing to their sum.
    auto add = [](double& sum, const Json& container, std::string_view path) {
        const auto* quantity = at_path(container, path);
        if (!quantity || !quantity->is_string())
            return;
        if (auto value = parse_quantity(quantity->get<std::string>()))
            sum += *value;
    };
    for (const auto& pod : pods)
        for (const auto& container : array_items(at_path(pod, "spec.containers"))) {
            add(sums.cpu_requests, container, "resources.requests.cpu");
            add(sums.cpu_limits, container, "resources.limits.cpu");
            add(sums.memory_requests, container, "resources.requests.memory");
            add(sums.memory_limits, container, "resources.limits.memory");
        }
    return sums;
}

} // namespace velor::kube::describe
