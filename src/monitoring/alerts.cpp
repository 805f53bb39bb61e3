/*
 * Reads the JSON of a Prometheus alerts answer into PromAlert records, orders them, can keep only
 * one cluster's alerts, and writes them back as a JSON array. fetch_alerts asks prometheus_get for
 * "alerts". alerts_of_answer then reads data.alerts, stable-sorts the records with alert_order,
 * and filters by label only when the endpoint is central. The lookup helpers return null or
 * nothing for members that are missing or have the wrong type, so malformed alerts produce empty
 * fields rather than errors.
 */
#include "monitoring/alerts.hpp"

#include <algorithm>

namespace velor::monitoring {

namespace {

using nlohmann::json;

const json* find(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json* value) {
    if (value && value->is_string())
        return value->get<std::string>();
    return std::nullopt;
}

// Lower ranks sort first. Any severity other than the three known ones ranks 3, after "info".
int severity_rank(const std::string& severity) {
    if (severity == "critical")
        return 0;
    if (severity == "warning")
        return 1;
    if (severity == "info")
        return 2;
    return 3;
}

json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

} // namespace

PromAlert read_alert(const json& alert) {
    PromAlert out;
    // Label values that are not strings are dropped.
    if (const auto* labels = find(alert, "labels"); labels && labels->is_object())
        for (auto it = labels->begin(); it != labels->end(); ++it)
            if (it->is_string())
                out.labels[it.key()] = it->get<std::string>();
    auto label = [&](const std::string& key) -> std::optional<std::string> {
        auto it = out.labels.find(key);
        if (it == out.labels.end())
            return std::nullopt;
        return it->second;
    };
    // The name and severity are read from the labels already copied. A missing severity becomes
    // "none", which ranks 3.
    out.name = label("alertname").value_or("");
    out.severity = label("severity").value_or("none");
    out.state = text_of(find(alert, "state")).value_or("");
    const auto* annotations = find(alert, "annotations");
    // Without an annotations member, the summary and description stay empty.
    if (annotations) {
        out.summary = text_of(find(*annotations, "summary")).value_or("");
        auto description = text_of(find(*annotations, "description"));
        // The "message" annotation is used only when "description" is missing or not a string.
        out.description = description ? *description
                                      : text_of(find(*annotations, "message")).value_or("");
    }
    out.active_at = text_of(find(alert, "activeAt"));
    out.value = text_of(find(alert, "value"));
    return out;
}

bool alert_order(const PromAlert& a, const PromAlert& b) {
    const bool a_firing = a.state == "firing";
    const bool b_firing = b.state == "firing";
    // States differ here, so a comes first exactly when a is the one firing.
    if (a_firing != b_firing)
        return a_firing;
    const int ra = severity_rank(a.severity);
    const int rb = severity_rank(b.severity);
    if (ra != rb)
        return ra < rb;
    return a.name < b.name;
}

std::vector<PromAlert> alerts_of_answer(const json& answer,
                                        const std::optional<ClusterLabel>& label) {
    std::vector<PromAlert> out;
    const auto* data = find(answer, "data");
    const auto* alerts = data ? find(*data, "alerts") : nullptr;
    if (!alerts || !alerts->is_array())
        return out;
    for (const auto& alert : *alerts)
        out.push_back(read_alert(alert));
    // Because the sort is stable, alerts with equal state, rank and name keep the order of the
    // answer.
    std::stable_sort(out.begin(), out.end(), alert_order);
    // An alert that lacks the label entirely is dropped along with alerts whose value differs.
    if (label)
        std::erase_if(out, [&](const PromAlert& alert) {
            auto it = alert.labels.find(label->name);
            return it == alert.labels.end() || it->second != label->value;
        });
    return out;
}

boost::asio::awaitable<Result<std::vector<PromAlert>>> fetch_alerts(const PromEndpoint& endpoint) {
    VELOR_CO_TRY(auto answer, co_await prometheus_get(endpoint, "alerts", {}));
    // The cluster label is passed only for central endpoints, and it may still be empty there, in
    // which case nothing is filtered.
    co_return alerts_of_answer(answer, endpoint.central() ? endpoint.label() : std::optional<ClusterLabel>{});
}

std::string write_alerts(const std::vector<PromAlert>& alerts) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& alert : alerts) {
        nlohmann::ordered_json item;
        item["name"] = alert.name;
        item["state"] = alert.state;
        item["severity"] = alert.severity;
        item["summary"] = alert.summary;
        item["description"] = alert.description;
        // The labels object uses unordered json, so its keys come out sorted.
        json labels = json::object();
        for (const auto& [k, v] : alert.labels)
            labels[k] = v;
        item["labels"] = labels;
        item["activeAt"] = optional_text(alert.active_at);
        item["value"] = optional_text(alert.value);
        out.push_back(std::move(item));
    }
    // The replace handler substitutes invalid UTF-8 in the strings instead of throwing during
    // dump.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace velor::monitoring
