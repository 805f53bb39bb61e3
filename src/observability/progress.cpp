/*
 * Turns the raw pod list and event list of a stack namespace into one compact JSON progress
 * record. pod_progress_state gives each pod a ready flag and one state text chosen by a fixed
 * precedence over its conditions and container states. newest_event_text picks the latest event by
 * the first readable timestamp. progress_json combines the two, listing pods that are not ready
 * before ready ones, each group by name.
 */
#include "observability/progress.hpp"

#include <algorithm>
#include <vector>

#include "common/json_write.hpp"
#include "common/rfc3339.hpp"

namespace velor::observability {

namespace {

using nlohmann::json;

// Returns null instead of throwing when the value is not an object or the key is missing, so every
// walk below tolerates partial objects.
const json* find(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text(const json* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> waiting_text(const json& status) {
    const auto* state = find(status, "state");
    const auto* waiting = state ? find(*state, "waiting") : nullptr;
    if (!waiting || !waiting->is_object())
        return std::nullopt;
    auto reason = text(find(*waiting, "reason"));
    auto message = text(find(*waiting, "message"));
    // For example, reason "CrashLoopBackOff" and message "back-off" give "CrashLoopBackOff:
    // back-off"; with an empty message only the reason is returned, which may itself be empty.
    return message.empty() ? reason : reason + ": " + message;
}

std::optional<std::string> first_waiting(const json* statuses) {
    if (!statuses || !statuses->is_array())
        return std::nullopt;
    // The first container that is waiting decides; later ones are not looked at.
    for (const auto& s : *statuses)
        if (auto w = waiting_text(s))
            return w;
    return std::nullopt;
}

// Seconds and nanoseconds of an RFC 3339 time; nothing when absent or unreadable.
std::optional<std::pair<std::int64_t, std::int64_t>> instant(const json* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    auto parsed = common::parse_rfc3339(value->get<std::string>());
    if (!parsed.ok())
        return std::nullopt;
    // Pairs compare seconds first, then nanoseconds, which gives chronological order.
    return std::pair{parsed->seconds, static_cast<std::int64_t>(parsed->nanos)};
}

} // namespace

std::pair<bool, std::string> pod_progress_state(const json& pod) {
    const auto* status = find(pod, "status");
    const auto* conditions = status ? find(*status, "conditions") : nullptr;
    // A Ready condition with status "True" outranks every other signal.
    if (conditions && conditions->is_array())
        for (const auto& c : *conditions)
            if (text(find(c, "type")) == "Ready" && text(find(c, "status")) == "True")
                return {true, "Running"};
    // After this, the order is: waiting init container, waiting app container, unscheduled,
    // running but not ready, then the phase.
    if (!status)
        return {false, "Pending"};
    if (auto w = first_waiting(find(*status, "initContainerStatuses")))
        return {false, *w};
    if (auto w = first_waiting(find(*status, "containerStatuses")))
        return {false, *w};
    if (conditions && conditions->is_array())
        for (const auto& c : *conditions)
            if (text(find(c, "type")) == "PodScheduled" && text(find(c, "status")) == "False")
                return {false, "Waiting for a node: " + text(find(c, "message"))};
    if (const auto* statuses = find(*status, "containerStatuses"); statuses && statuses->is_array())
        for (const auto& s : *statuses) {
            const auto* state = find(s, "state");
            if (state && find(*state, "running"))
                return {false, "Started, waiting until it is ready"};
        }
    const auto* phase = find(*status, "phase");
    return {false, phase && phase->is_string() ? phase->get<std::string>() : "Pending"};
}

std::optional<std::string> newest_event_text(const json& events) {
    const auto* items = find(events, "items");
    // Because an empty list returns here, the loop below always sets newest, so dereferencing it
    // afterwards is valid.
    if (!items || !items->is_array() || items->empty())
        return std::nullopt;
    const json* newest = nullptr;
    std::optional<std::pair<std::int64_t, std::int64_t>> newest_time;
    for (const auto& event : *items) {
        const auto* metadata = find(event, "metadata");
        auto time = instant(find(event, "lastTimestamp"));
        if (!time)
            time = instant(find(event, "eventTime"));
        if (!time && metadata)
            time = instant(find(*metadata, "creationTimestamp"));
        // Later entries win ties, and any time beats none.
        if (!newest || (time && (!newest_time || *time >= *newest_time)) ||
            (!time && !newest_time)) {
            newest = &event;
            newest_time = time;
        }
    }
    // A missing reason or message leaves an empty side, down to just ": ".
    return text(find(*newest, "reason")) + ": " + text(find(*newest, "message"));
}

std::string progress_json(const json& pods, const json& events) {
    struct Row {
        std::string name;
        bool ready;
        std::string state;
    };
    std::vector<Row> rows;
    if (const auto* items = find(pods, "items"); items && items->is_array())
        for (const auto& pod : *items) {
            const auto* metadata = find(pod, "metadata");
            auto [ready, state] = pod_progress_state(pod);
            rows.push_back({metadata ? text(find(*metadata, "name")) : "", ready, state});
        }
    // Not-ready pods sort first, then by name; the stable sort keeps list order among rows with
    // the same name and readiness.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.ready != b.ready)
            return !a.ready;
        return a.name < b.name;
    });
    // ordered_json keeps the keys in insertion order: pods before event, and name, ready, state
    // within each item.
    nlohmann::ordered_json out;
    out["pods"] = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
        nlohmann::ordered_json item;
        item["name"] = row.name;
        item["ready"] = row.ready;
        item["state"] = row.state;
        out["pods"].push_back(std::move(item));
    }
    auto event = newest_event_text(events);
    // With no events, the event key is JSON null rather than absent.
    out["event"] = event ? nlohmann::ordered_json(*event) : nlohmann::ordered_json(nullptr);
    return common::write_compact(out);
}

} // namespace velor::observability
