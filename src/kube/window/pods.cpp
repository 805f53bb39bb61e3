/*
 * Derives the window rows of pods. pod_status_text builds a pod's shown status from its deletion
 * mark, status reason or phase, init containers and containers, and pod_facts gathers it with
 * node, image, owner kind, QoS class, restarts and container counts. PodKind serves those facts as
 * sort columns and chips; pod_problems and pod_usage first consult the ContextLookups, where a
 * problem count found by uid overrides the guess made from the status text and usage is keyed
 * "namespace/name".
 */
#include "kube/window/pods.hpp"

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace velor::kube::window {

namespace {

using common::JsonView;

// The array at the path; none when it is missing or no array.
JsonView array_at(JsonView object, std::initializer_list<std::string_view> path) {
    // Lets callers walk elements of a missing or wrongly typed field the same way as an empty
    // array.
    auto at = object.find_path(path);
    return at.is_array() ? at : JsonView();
}

// A running sidecar: a restartable init container (restartPolicy Always in the spec) that has
// started does not hold the pod in its init phase.
bool is_started_sidecar(JsonView pod, JsonView status) {
    // A container that has not started always counts against the init phase. The first spec entry
    // with the same name decides.
    if (!status.find("started").is_true())
        return false;
    const auto name = text_at(status, {"name"});
    for (auto spec : array_at(pod, {"spec", "initContainers"}).elements()) {
        if (spec.is_object() && text_at(spec, {"name"}) == name)
            return text_at(spec, {"restartPolicy"}) == "Always";
    }
    return false;
}

// The first init container that is neither done nor a started sidecar decides: a terminated one
// gives its reason or "Init:ExitCode:N", a waiting reason other than PodInitializing gives "Init:"
// plus that reason, and anything else gives progress. Example: three statuses, the first exited 0
// and the second running, give "Init:1/3". None when every one is done.
std::optional<std::string> init_status(JsonView pod) {
    const auto statuses = array_at(pod, {"status", "initContainerStatuses"});
    const std::size_t count = statuses.size();
    std::size_t i = 0;
    for (auto status : statuses.elements()) {
        const std::size_t index = i++;
        auto exit_code = status.find_path({"state", "terminated", "exitCode"}).number();
        // Exit code 0 means this init container finished its work.
        if (exit_code && *exit_code == 0)
            continue;
        if (is_started_sidecar(pod, status))
            continue;
        if (auto terminated = status.find_path({"state", "terminated"}); terminated.is_object()) {
            auto reason = text_at(terminated, {"reason"});
            if (!reason.empty())
                return "Init:" + std::string(reason);
            auto code = number_text(terminated.find("exitCode"));
            // "?" stands in when the exit code has no number text.
            return "Init:ExitCode:" + (code.empty() ? std::string("?") : code);
        }
        auto waiting = text_at(status, {"state", "waiting", "reason"});
        if (!waiting.empty() && waiting != "PodInitializing")
            return "Init:" + std::string(waiting);
        return "Init:" + std::to_string(index) + "/" + std::to_string(count);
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

std::string pod_status_text(JsonView pod) {
    // A deletion mark outranks every other status.
    auto deletion = pod.find_path({"metadata", "deletionTimestamp"});
    if (deletion && !deletion.is_null())
        return "Terminating";
    std::string status = "Unknown";
    // The status reason is preferred over the phase; "Unknown" remains when neither is a string.
    if (auto reason = pod.find_path({"status", "reason"}).string())
        status = *reason;
    else if (auto phase = pod.find_path({"status", "phase"}).string())
        status = *phase;

    // An unfinished init phase replaces the pod-level status entirely.
    if (auto init = init_status(pod))
        return *init;

    // The container nearest the front that has a state gives the text: read back to front.
    bool running_and_ready = false;
    const auto elements = array_at(pod, {"status", "containerStatuses"}).elements();
    std::vector<JsonView> containers(elements.begin(), elements.end());
    for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
        JsonView container = *it;
        auto waiting = text_at(container, {"state", "waiting", "reason"});
        auto terminated_reason = text_at(container, {"state", "terminated", "reason"});
        // A waiting reason beats a terminated reason, which beats a bare termination; a running
        // container leaves the status as it stands.
        if (!waiting.empty()) {
            status = waiting;
        } else if (!terminated_reason.empty()) {
            status = terminated_reason;
        } else if (auto terminated = container.find_path({"state", "terminated"});
                   terminated.is_object()) {
            auto code = number_text(terminated.find("exitCode"));
            // A termination with no reason reads as "ExitCode:137" for exit code 137, or
            // "Terminated" without a code.
            status = code.empty() ? std::string("Terminated") : "ExitCode:" + code;
        } else if (container.find_path({"state", "running"}).is_object()) {
            if (container.find("ready").is_true())
                running_and_ready = true;
        }
    }
    // Any running and ready container turns a "Completed" status back into "Running".
    if (status == "Completed" && running_and_ready)
        status = "Running";
    return status;
}

PodFacts pod_facts(JsonView pod) {
    PodFacts facts;
    facts.status = pod_status_text(pod);
    facts.phase = text_at(pod, {"status", "phase"});
    facts.node = text_at(pod, {"spec", "nodeName"});
    for (auto container : array_at(pod, {"spec", "containers"}).elements()) {
        auto image = text_at(container, {"image"});
        if (!image.empty()) {
            // The first container with a non-empty image gives the image.
            facts.image = image;
            break;
        }
    }
    // Only the first owner reference is read.
    facts.controlled_by = text_at(array_at(pod, {"metadata", "ownerReferences"}).at(0), {"kind"});
    facts.qos = text_at(pod, {"status", "qosClass"});

    const auto init_statuses = array_at(pod, {"status", "initContainerStatuses"});
    const auto statuses = array_at(pod, {"status", "containerStatuses"});
    for (auto list : {init_statuses, statuses}) {
        for (auto status : list.elements()) {
            auto finished = text_at(status, {"lastState", "terminated", "finishedAt"});
            // Keeps the greatest finishedAt by compare_text over both init and regular containers.
            if (!finished.empty() &&
                (!facts.last_restart || compare_text(finished, *facts.last_restart) > 0))
                facts.last_restart = std::string(finished);
        }
    }
    // Restart counts are summed over regular containers only; init containers add none.
    for (auto status : statuses.elements())
        facts.restarts += number_at(status, {"restartCount"});
    // Before any status is reported, the count falls back to the containers in the spec.
    std::size_t count = init_statuses.size() + statuses.size();
    if (count == 0)
        count = array_at(pod, {"spec", "containers"}).size();
    facts.containers = static_cast<double>(count);
    return facts;
}

double pod_problems(const WindowRow& row, const ContextLookups& context) {
    // A problem count from the context wins over anything read from the status text.
    if (auto it = context.problems.find(row.uid); it != context.problems.end())
        return it->second;
    const std::string& status = facts_of(row).status;
    // Healthy end states, and states still on their way up or down, are no problem.
    if (status == "Running" || status == "Succeeded" || status == "Completed")
        return 0;
    if (starts_with_any(status, {"Pending", "ContainerCreating", "PodInitializing", "Terminating"}))
        return 0;
    // A status of fewer than five scalars counts as one problem without further checks.
    if (common::count_scalars(status) < 5)
        return 1;
    // "Init:" followed by a digit is progress such as "Init:0/2", not a problem; "Init:Error"
    // falls through to 1.
    if (status.size() > 5 && status.starts_with("Init:") && status[5] >= '0' && status[5] <= '9')
        return 0;
    return 1;
}

std::optional<UsageFigures> pod_usage(const WindowRow& row, const ContextLookups& context) {
    // Usage is looked up by "namespace/name", not by uid.
    auto it = context.usage.find(row.namespace_name + "/" + row.name);
    if (it == context.usage.end())
        return std::nullopt;
    return it->second;
}

namespace {

constexpr double day_millis = 86'400'000;

class PodKind final : public WindowKind {
public:
    RowFacts facts(JsonView object) const override { return pod_facts(object); }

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
        // Negated, so the pod with the most problems has the smallest value.
        if (column == "problems")
            return -pod_problems(row, context);
        if (column == "cpu" || column == "memory") {
            auto usage = pod_usage(row, context);
            // A pod without usage figures sorts as -1.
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
            // True only when the last restart parses and lies within a day before now.
            if (!f.last_restart)
                return false;
            auto at = parse_time_millis(*f.last_restart);
            return at && context.now - *at <= day_millis;
        }
        // Pending and completed follow the phase, not the shown status text.
        if (chip == "pending")
            return f.phase == "Pending";
        if (chip == "completed")
            return f.phase == "Succeeded";
        // An unknown chip filters nothing out.
        return true;
    }

    // Pod windows keep every row.
    std::optional<RowCap> row_cap() const override { return std::nullopt; }
};

} // namespace

// One shared instance for every caller, built on first use.
const WindowKind& pod_kind() {
    static const PodKind kind;
    return kind;
}

} // namespace velor::kube::window
