#include "diagnostics/helpers.hpp"

#include <algorithm>

#include "common/json_read.hpp"

namespace velor::diagnostics {

const Json* at(const Json& value, Path path) {
    const Json* current = &value;
    for (const char* key : path) {
        if (!current->is_object())
            return nullptr;
        auto it = current->find(key);
        if (it == current->end())
            return nullptr;
        current = &*it;
    }
    return current;
}

const Json* object_at(const Json& value, Path path) {
    const Json* found = at(value, path);
    return found && found->is_object() ? found : nullptr;
}

const Json* array_at(const Json& value, Path path) {
    const Json* found = at(value, path);
    return found && found->is_array() ? found : nullptr;
}

std::optional<std::string> text_at(const Json& value, Path path) {
    const Json* found = at(value, path);
    if (!found || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::string text_or_empty(const Json& value, Path path) {
    return text_at(value, path).value_or(std::string());
}

std::optional<std::int64_t> int_at(const Json& value, Path path) {
    const Json* found = at(value, path);
    if (!found)
        return std::nullopt;
    auto number = common::json_integer<std::int64_t>(*found);
    if (!number.ok())
        return std::nullopt;
    return *number;
}

bool true_at(const Json& value, Path path) {
    const Json* found = at(value, path);
    return found && found->is_boolean() && found->get<bool>();
}

std::optional<common::UtcTime> time_at(const Json& value, Path path) {
    auto text = text_at(value, path);
    if (!text)
        return std::nullopt;
    auto parsed = common::parse_rfc3339(*text);
    if (!parsed.ok())
        return std::nullopt;
    return *parsed;
}

const Json& elements(const Json* array) {
    static const Json empty = Json::array();
    return array && array->is_array() ? *array : empty;
}

Category rule_category(std::string_view rule) {
    if (rule == "node" || rule == "cordoned")
        return Category::nodes;
    for (std::string_view id : {"crashloop", "oomkilled", "probe", "pending", "evicted",
                                "image-pull", "image_pull", "restart-spike", "restart_spike"})
        if (rule == id)
            return Category::pods;
    if (rule == "pvc-usage" || rule == "pvc_usage")
        return Category::storage;
    for (std::string_view id :
         {"registry", "privileged", "runs-as-root", "host-access", "cert-expiry", "cert_expiry"})
        if (rule == id)
            return Category::security;
    for (std::string_view id : {"service-port", "service-no-pods", "service-no-endpoints"})
        if (rule == id)
            return Category::network;
    return Category::workloads;
}

std::string object_key(const ObjectRef& object) {
    std::string key = object.kind;
    key.push_back('/');
    if (object.namespace_)
        key += *object.namespace_;
    key.push_back('/');
    key += object.name;
    return key;
}

ObjectRef object_ref(std::string_view kind, const Json& object) {
    ObjectRef ref;
    ref.kind = std::string(kind);
    ref.name = text_or_empty(object, {"metadata", "name"});
    ref.uid = text_or_empty(object, {"metadata", "uid"});
    ref.namespace_ = text_at(object, {"metadata", "namespace"});
    return ref;
}

Fact new_fact(std::string label, std::string value) {
    return Fact{std::move(label), std::move(value)};
}

Finding finding_with_id(std::string id, std::string_view rule, Severity severity, ObjectRef object,
                        std::optional<std::string> container, std::string title, std::string detail,
                        std::string suggestion, std::vector<Fact> facts,
                        std::optional<std::string> since) {
    Finding f;
    f.id = std::move(id);
    f.rule = std::string(rule);
    f.severity = severity;
    f.object = std::move(object);
    f.container = std::move(container);
    f.title = std::move(title);
    f.detail = std::move(detail);
    f.suggestion = std::move(suggestion);
    f.facts = std::move(facts);
    f.since = std::move(since);
    return f;
}

Finding new_finding(std::string_view rule, Severity severity, const ObjectRef& object,
                    std::optional<std::string> container, std::string title, std::string detail,
                    std::string suggestion, std::vector<Fact> facts) {
    std::string id =
        std::string(rule) + ":" + (object.uid.empty() ? object_key(object) : object.uid);
    if (container)
        id += ":" + *container;
    return finding_with_id(std::move(id), rule, severity, object, std::move(container),
                           std::move(title), std::move(detail), std::move(suggestion),
                           std::move(facts));
}

std::string instant_text(const common::UtcTime& time) {
    return common::format_rfc3339(time, common::FractionDigits::trimmed).value_or(std::string());
}

std::string age_text(const common::UtcTime& now, std::int64_t earlier) {
    std::int64_t d = now.seconds - earlier;
    if (d < 0)
        d = 0;
    if (d < 60)
        return std::to_string(d) + " s";
    if (d < 3600)
        return std::to_string(d / 60) + " min";
    if (d < 86400)
        return std::to_string(d / 3600) + " h";
    return std::to_string(d / 86400) + " d";
}

std::string date_text(std::int64_t seconds) {
    auto text = common::format_rfc3339(common::UtcTime{seconds, 0}, common::FractionDigits::none);
    return text ? text->substr(0, 10) : std::string();
}

std::string normalize_image_registry(std::string_view image) {
    auto slash = image.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::string(default_image_registry);
    std::string_view first = image.substr(0, slash);
    if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos)
        return std::string(first);
    if (first == "localhost")
        return "localhost";
    return std::string(default_image_registry);
}

namespace {

bool scope_covers(const health::AcceptScope& scope, const ObjectRef& object) {
    switch (scope.kind) {
    case health::AcceptScope::Kind::rule:
        return true;
    case health::AcceptScope::Kind::namespace_:
        return object.namespace_ && *object.namespace_ == scope.namespace_;
    case health::AcceptScope::Kind::object:
        return scope.object_kind == object.kind && scope.name == object.name &&
               scope.object_namespace == object.namespace_;
    }
    return false;
}

} // namespace

bool accepts_finding(const std::vector<health::Acceptance>& acceptances, std::string_view today,
                     std::uint32_t& counter, const Finding& finding) {
    for (const auto& acceptance : acceptances) {
        if (acceptance.rule != finding.rule)
            continue;
        if (acceptance.until && std::string_view(*acceptance.until) < today)
            continue;
        if (!scope_covers(acceptance.scope, finding.object))
            continue;
        ++counter;
        return true;
    }
    return false;
}

Objects pods_matching_selector(const Objects& pods, std::string_view namespace_,
                               const std::vector<std::pair<std::string, std::string>>& selector) {
    Objects out;
    for (const auto& pod : pods) {
        const Json& json = pod->json();
        if (pod->namespace_().empty() || pod->namespace_() != namespace_)
            continue;
        auto phase = text_at(json, {"status", "phase"});
        if (phase && (*phase == "Failed" || *phase == "Succeeded"))
            continue;
        const Json* labels = object_at(json, {"metadata", "labels"});
        bool all = std::all_of(selector.begin(), selector.end(), [&](const auto& pair) {
            return labels && text_at(*labels, {pair.first.c_str()}) == pair.second;
        });
        if (all)
            out.push_back(pod);
    }
    return out;
}

void record_missing_ref(std::string_view namespace_, std::vector<MissingRef>& missing,
                        const std::optional<KeySet>& known, std::string_view kind,
                        std::string_view name, bool optional) {
    if (optional || !known)
        return;
    std::string key = std::string(namespace_) + "/" + std::string(name);
    if (!known->contains(key))
        missing.push_back({std::string(kind), std::string(name)});
}

void check_ready_replicas(Findings& findings, std::string_view kind, const Json& object,
                          std::int32_t wanted, std::int32_t ready) {
    ObjectRef ref = object_ref(kind, object);
    if (wanted == 0) {
        findings.push_back(
            new_finding("scaled-to-zero", Severity::info, ref, std::nullopt, "Scaled to zero",
                        std::string(kind) + " " + ref.name + " runs no pods.",
                        "Fine when it is parked; remove it when it is not used any more.", {}));
        return;
    }
    if (ready >= wanted)
        return;
    std::string counts = std::to_string(ready) + " of " + std::to_string(wanted);
    findings.push_back(new_finding(
        "replicas", ready == 0 ? Severity::critical : Severity::warning, ref, std::nullopt,
        ready == 0 ? "No ready pod" : "Fewer ready pods than wanted", counts + " ready.",
        "Open it to see why its pods do not become ready (events, logs, the pods' problems).",
        {new_fact("Ready", counts)}));
}

bool selector_matches(const Json& selector, const Json* labels) {
    auto label = [&](const std::string& key) -> std::optional<std::string> {
        return labels ? text_at(*labels, {key.c_str()}) : std::nullopt;
    };
    if (const Json* match = object_at(selector, {"matchLabels"}))
        for (const auto& [key, value] : match->items())
            if (!value.is_string() || label(key) != value.get<std::string>())
                return false;
    for (const auto& expression : elements(array_at(selector, {"matchExpressions"}))) {
        std::string key = text_or_empty(expression, {"key"});
        std::string op = text_or_empty(expression, {"operator"});
        auto value = label(key);
        bool listed = false;
        for (const auto& v : elements(array_at(expression, {"values"})))
            if (value && v.is_string() && v.get<std::string>() == *value)
                listed = true;
        bool holds = false;
        if (op == "In")
            holds = value && listed;
        else if (op == "NotIn")
            holds = !value || !listed;
        else if (op == "Exists")
            holds = value.has_value();
        else if (op == "DoesNotExist")
            holds = !value;
        if (!holds)
            return false;
    }
    return true;
}

void check_pdb_coverage(const Objects& pdbs, std::unordered_set<std::string>& reported,
                        Findings& findings, std::string_view kind, const Json& object,
                        std::int32_t replicas, const Json* template_labels) {
    if (replicas < 2 || !template_labels)
        return;
    std::string ns = text_or_empty(object, {"metadata", "namespace"});
    for (const auto& pdb : pdbs) {
        const Json& json = pdb->json();
        if (text_or_empty(json, {"metadata", "namespace"}) != ns)
            continue;
        const Json* selector = object_at(json, {"spec", "selector"});
        if (selector && selector_matches(*selector, template_labels))
            return;
    }
    ObjectRef ref = object_ref(kind, object);
    if (!reported.insert(ref.uid).second)
        return;
    findings.push_back(new_finding(
        "no-pdb", Severity::info, ref, std::nullopt, "No PodDisruptionBudget",
        std::to_string(replicas) + " replicas, no PDB: a node drain may stop them all at once.",
        "Add a PDB with maxUnavailable: 1.", {}));
}

} // namespace velor::diagnostics
