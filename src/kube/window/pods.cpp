#include "kube/window/pods.hpp"

#include <string>

#include "common/utf8.hpp"

namespace velor::kube::window {

namespace {

using nlohmann::json;

const json& array_at(const json& object, std::initializer_list<std::string_view> path) {
    static const json empty = json::array();
    const json* at = value_at(object, path);
    return at && at->is_array() ? *at : empty;
}

bool is_object_at(const json& object, std::initializer_list<std::string_view> path) {
    const json* at = value_at(object, path);
    return at && at->is_object();
}

// A running sidecar: a restartable init container (restartPolicy Always in the spec) that has
// started does not hold the pod in its init phase.
bool is_started_sidecar(const json& pod, const json& status) {
    const json* started = value_at(status, {"started"});
    if (!started || !started->is_boolean() || !started->get<bool>())
        return false;
    const auto name = text_at(status, {"name"});
    for (const auto& spec : array_at(pod, {"spec", "initContainers"})) {
        if (spec.is_object() && text_at(spec, {"name"}) == name)
            return text_at(spec, {"restartPolicy"}) == "Always";
    }
    return false;
}

std::string exit_code_text(const json& terminated) {
    const json* code = value_at(terminated, {"exitCode"});
    if (code && code->is_number())
        return code->dump();
    return {};
}

std::optional<std::string> init_status(const json& pod) {
    const auto& statuses = array_at(pod, {"status", "initContainerStatuses"});
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const json& status = statuses[i];
        const json* exit_code = value_at(status, {"state", "terminated", "exitCode"});
        if (exit_code && exit_code->is_number() && exit_code->get<double>() == 0)
            continue;
        if (is_started_sidecar(pod, status))
            continue;
        if (is_object_at(status, {"state", "terminated"})) {
            const json& terminated = *value_at(status, {"state", "terminated"});
            auto reason = text_at(terminated, {"reason"});
            if (!reason.empty())
                return "Init:" + reason;
            auto code = exit_code_text(terminated);
            return "Init:ExitCode:" + (code.empty() ? std::string("?") : code);
        }
        auto waiting = text_at(status, {"state", "waiting", "reason"});
        if (!waiting.empty() && waiting != "PodInitializing")
            return "Init:" + waiting;
        return "Init:" + std::to_string(i) + "/" + std::to_string(statuses.size());
    }
    return std::nullopt;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes)
        if (text.starts_with(prefix))
            return true;
    return false;
}

const PodFacts& facts_of(const WindowRow& row) {
    static const PodFacts none;
    const auto* facts = std::get_if<PodFacts>(&row.facts);
    return facts ? *facts : none;
}

} // namespace

std::string pod_status_text(const json& pod) {
    const json* deletion = value_at(pod, {"metadata", "deletionTimestamp"});
    if (deletion && !deletion->is_null())
        return "Terminating";
    std::string status = "Unknown";
    const json* reason = value_at(pod, {"status", "reason"});
    const json* phase = value_at(pod, {"status", "phase"});
    if (reason && reason->is_string())
        status = reason->get<std::string>();
    else if (phase && phase->is_string())
        status = phase->get<std::string>();

    if (auto init = init_status(pod))
        return *init;

    bool running_and_ready = false;
    const auto& containers = array_at(pod, {"status", "containerStatuses"});
    for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
        const json& container = *it;
        auto waiting = text_at(container, {"state", "waiting", "reason"});
        auto terminated_reason = text_at(container, {"state", "terminated", "reason"});
        if (!waiting.empty()) {
            status = waiting;
        } else if (!terminated_reason.empty()) {
            status = terminated_reason;
        } else if (is_object_at(container, {"state", "terminated"})) {
            auto code = exit_code_text(*value_at(container, {"state", "terminated"}));
            status = code.empty() ? std::string("Terminated") : "ExitCode:" + code;
        } else if (is_object_at(container, {"state", "running"})) {
            const json* ready = value_at(container, {"ready"});
            if (ready && ready->is_boolean() && ready->get<bool>())
                running_and_ready = true;
        }
    }
    if (status == "Completed" && running_and_ready)
        status = "Running";
    return status;
}

PodFacts pod_facts(const json& pod) {
    PodFacts facts;
    facts.status = pod_status_text(pod);
    facts.phase = text_at(pod, {"status", "phase"});
    facts.node = text_at(pod, {"spec", "nodeName"});
    for (const auto& container : array_at(pod, {"spec", "containers"})) {
        auto image = text_at(container, {"image"});
        if (!image.empty()) {
            facts.image = image;
            break;
        }
    }
    const auto& owners = array_at(pod, {"metadata", "ownerReferences"});
    if (!owners.empty())
        facts.controlled_by = text_at(owners[0], {"kind"});
    facts.qos = text_at(pod, {"status", "qosClass"});

    const auto& init_statuses = array_at(pod, {"status", "initContainerStatuses"});
    const auto& statuses = array_at(pod, {"status", "containerStatuses"});
    for (const auto* list : {&init_statuses, &statuses}) {
        for (const auto& status : *list) {
            auto finished = text_at(status, {"lastState", "terminated", "finishedAt"});
            if (!finished.empty() &&
                (!facts.last_restart || compare_text(finished, *facts.last_restart) > 0))
                facts.last_restart = finished;
        }
    }
    for (const auto& status : statuses)
        facts.restarts += number_at(status, {"restartCount"});
    std::size_t count = init_statuses.size() + statuses.size();
    if (count == 0)
        count = array_at(pod, {"spec", "containers"}).size();
    facts.containers = static_cast<double>(count);
    return facts;
}

double pod_problems(const WindowRow& row, const ContextLookups& context) {
    if (auto it = context.problems.find(row.uid); it != context.problems.end())
        return it->second;
    const std::string& status = facts_of(row).status;
    if (status == "Running" || status == "Succeeded" || status == "Completed")
        return 0;
    if (starts_with_any(status, {"Pending", "ContainerCreating", "PodInitializing", "Terminating"}))
        return 0;
    if (common::count_scalars(status) < 5)
        return 1;
    if (status.size() > 5 && status.starts_with("Init:") && status[5] >= '0' && status[5] <= '9')
        return 0;
    return 1;
}

std::optional<UsageFigures> pod_usage(const WindowRow& row, const ContextLookups& context) {
    auto it = context.usage.find(row.namespace_name + "/" + row.name);
    if (it == context.usage.end())
        return std::nullopt;
    return it->second;
}

namespace {

constexpr double day_millis = 86'400'000;

class PodKind final : public WindowKind {
public:
    RowFacts facts(const json& object) const override { return pod_facts(object); }

    SortValue column_value(std::string_view column, const WindowRow& row,
                           const ContextLookups& context) const override {
        const auto& f = facts_of(row);
        if (column == "status")
            return f.status;
        if (column == "node")
            return f.node;
        if (column == "image")
            return f.image;
        if (column == "controlledBy")
            return f.controlled_by;
        if (column == "qos")
            return f.qos;
        if (column == "restarts")
            return f.restarts;
        if (column == "containers")
            return f.containers;
        if (column == "problems")
            return -pod_problems(row, context);
        if (column == "cpu" || column == "memory") {
            auto usage = pod_usage(row, context);
            if (!usage)
                return -1.0;
            return column == "cpu" ? usage->cpu_millis : usage->memory_bytes;
        }
        return std::monostate{};
    }

    bool attention(const WindowRow& row, const ContextLookups& context) const override {
        return pod_problems(row, context) > 0;
    }

    const std::vector<std::string>& chips() const override {
        static const std::vector<std::string> names{"attention", "restarted", "pending",
                                                    "completed"};
        return names;
    }

    bool chip_matches(std::string_view chip, const WindowRow& row,
                      const ContextLookups& context) const override {
        const auto& f = facts_of(row);
        if (chip == "attention")
            return pod_problems(row, context) > 0;
        if (chip == "restarted") {
            if (!f.last_restart)
                return false;
            auto at = parse_time_millis(*f.last_restart);
            return at && context.now - *at <= day_millis;
        }
        if (chip == "pending")
            return f.phase == "Pending";
        if (chip == "completed")
            return f.phase == "Succeeded";
        return true;
    }

    std::optional<RowCap> row_cap() const override { return std::nullopt; }
};

} // namespace

const WindowKind& pod_kind() {
    static const PodKind kind;
    return kind;
}

} // namespace velor::kube::window
