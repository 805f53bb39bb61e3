/*
 * Small JSON lookups and finding builders shared by the diagnostics rules. Path lookups wrap
 * View::find_path and return an empty View, nullopt or an empty string when a value is missing or
 * of another type, so rules can chain them without checks. The remaining functions turn Kubernetes
 * objects into ObjectRefs and Findings with stable ids, format times, and implement checks that
 * several rules share: label selectors, acceptances, ready replicas and PDB coverage.
 */
#include "diagnostics/helpers.hpp"

#include <algorithm>


namespace velor::diagnostics {

View at(View value, Path path) {
    return value.find_path(path);
}

// A value that is not an object yields an empty View, which callers test as false
// (check_pdb_coverage does).
View object_at(View value, Path path) {
    View found = at(value, path);
    return found.is_object() ? found : View();
}

View array_at(View value, Path path) {
    View found = at(value, path);
    return found.is_array() ? found : View();
}

std::optional<std::string> text_at(View value, Path path) {
    auto text = at(value, path).string();
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

std::string text_or_empty(View value, Path path) {
    return std::string(at(value, path).string_or());
}

bool text_is(View value, Path path, std::string_view text) {
    return at(value, path).equals(text);
}

std::optional<std::int64_t> int_at(View value, Path path) {
    return at(value, path).integer();
}

bool true_at(View value, Path path) {
    return at(value, path).is_true();
}

// A value that is not a string, or text that fails RFC 3339 parsing, gives nullopt; the parse
// error itself is dropped.
std::optional<common::UtcTime> time_at(View value, Path path) {
    auto text = at(value, path).string();
    if (!text)
        return std::nullopt;
    auto parsed = common::parse_rfc3339(*text);
    if (!parsed.ok())
        return std::nullopt;
    return *parsed;
}

// A pod counts as standalone when ownerReferences is missing, is not an array, or is empty.
bool standalone_pod(View pod) {
    return array_at(pod, {"metadata", "ownerReferences"}).empty();
}

// Hyphen and underscore spellings map to the same category. Any other id, for example "replicas"
// or "no-pdb", counts as a workload rule.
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

// The key is kind/namespace/name; a cluster-scoped object leaves the middle empty, so Node "n1"
// gives "Node//n1".
std::string object_key(const ObjectRef& object) {
    std::string key = object.kind;
    key.push_back('/');
    if (object.namespace_)
        key += *object.namespace_;
    key.push_back('/');
    key += object.name;
    return key;
}

ObjectRef object_ref(std::string_view kind, View object) {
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
    // The id is the rule plus the uid, or the object key when there is no uid, plus the container
    // if given, for example "crashloop:abc:web".
    std::string id =
        std::string(rule) + ":" + (object.uid.empty() ? object_key(object) : object.uid);
    if (container)
        id += ":" + *container;
    return finding_with_id(std::move(id), rule, severity, object, std::move(container),
                           std::move(title), std::move(detail), std::move(suggestion),
                           std::move(facts));
}

// A time that cannot be formatted gives an empty string.
std::string instant_text(const common::UtcTime& time) {
    return common::format_rfc3339(time, common::FractionDigits::trimmed).value_or(std::string());
}

// Rounds down to the largest whole unit, and times in the future count as 0 s. For example, 7250 s
// gives 7250 / 3600 = 2, so "2 h"; 59 s gives "59 s".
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

// Keeps the first ten characters of the RFC 3339 text, the calendar date part.
std::string date_text(std::int64_t seconds) {
    auto text = common::format_rfc3339(common::UtcTime{seconds, 0}, common::FractionDigits::none);
    return text ? text->substr(0, 10) : std::string();
}

// The text before the first slash is taken as the registry only when it has a dot or colon or is
// "localhost". So "my.registry/app" gives "my.registry", "localhost:5000/app" gives
// "localhost:5000", and "library/nginx" or "nginx" give the default.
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

// A rule scope covers every object, and a namespace scope needs a namespaced object in that
// namespace. An object scope needs kind, name and namespace to match, and two absent namespaces
// count as equal.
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

// `until` and `today` are compared as text, and an acceptance whose `until` equals today still
// applies. The first matching acceptance wins, and the counter rises once per accepted finding.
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

// Pods with an empty namespace are skipped even when namespace_ is empty. An empty selector keeps
// every pod that has not finished.
Objects pods_matching_selector(const Objects& pods, std::string_view namespace_,
                               const std::vector<std::pair<std::string, std::string>>& selector) {
    Objects out;
    for (const auto& pod : pods) {
        View json = pod->view();
        if (pod->namespace_().empty() || pod->namespace_() != namespace_)
            continue;
        View phase = at(json, {"status", "phase"});
        if (phase.equals("Failed") || phase.equals("Succeeded"))
            continue;
        View labels = object_at(json, {"metadata", "labels"});
        bool all = std::all_of(selector.begin(), selector.end(), [&](const auto& pair) {
            return labels.find(pair.first).equals(pair.second);
        });
        if (all)
            out.push_back(pod);
    }
    return out;
}

// Optional references, and a key set that is not known (nullopt), record nothing; known keys have
// the form namespace/name.
void record_missing_ref(std::string_view namespace_, std::vector<MissingRef>& missing,
                        const std::optional<KeySet>& known, std::string_view kind,
                        std::string_view name, bool optional) {
    if (optional || !known)
        return;
    std::string key = std::string(namespace_) + "/" + std::string(name);
    if (!known->contains(key))
        missing.push_back({std::string(kind), std::string(name)});
}

void check_ready_replicas(Findings& findings, std::string_view kind, View object,
                          std::int32_t wanted, std::int32_t ready) {
    ObjectRef ref = object_ref(kind, object);
    // Zero wanted replicas gives only the info finding, and no readiness check.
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
    // No ready pod is critical, otherwise it is a warning: 1 ready of 3 gives a warning reading "1
    // of 3 ready."
    findings.push_back(new_finding(
        "replicas", ready == 0 ? Severity::critical : Severity::warning, ref, std::nullopt,
        ready == 0 ? "No ready pod" : "Fewer ready pods than wanted", counts + " ready.",
        "Open it to see why its pods do not become ready (events, logs, the pods' problems).",
        {new_fact("Ready", counts)}));
}

// A matchLabels entry with a non-string value fails the selector. In needs the label present and
// listed, NotIn holds when it is absent or not listed, and Exists and DoesNotExist test presence
// only. Any other operator fails, and a selector with neither part matches every label set.
bool selector_matches(View selector, View labels) {
    auto label = [&](std::string_view key) { return labels.find(key).string(); };
    for (auto [key, value] : object_at(selector, {"matchLabels"}).members())
        if (!value.is_string() || label(key) != value.string())
            return false;
    for (View expression : array_at(selector, {"matchExpressions"}).elements()) {
        std::string_view key = expression.find("key").string_or();
        std::string_view op = expression.find("operator").string_or();
        auto value = label(key);
        bool listed = false;
        for (View v : array_at(expression, {"values"}).elements())
            if (value && v.equals(*value))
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
                        Findings& findings, std::string_view kind, View object,
                        std::int32_t replicas, View template_labels) {
    // Fewer than two replicas, or no template labels, gives no finding.
    if (replicas < 2 || !template_labels)
        return;
    std::string ns = text_or_empty(object, {"metadata", "namespace"});
    for (const auto& pdb : pdbs) {
        View json = pdb->view();
        if (text_or_empty(json, {"metadata", "namespace"}) != ns)
            continue;
        View selector = object_at(json, {"spec", "selector"});
        // One PDB in the same namespace whose selector matches the template labels is enough. PDBs
        // without a selector object are passed over.
        if (selector && selector_matches(selector, template_labels))
            return;
    }
    ObjectRef ref = object_ref(kind, object);
    // `reported` is keyed by uid and outlives this call, so an object checked more than once
    // yields at most one finding.
    if (!reported.insert(ref.uid).second)
        return;
    findings.push_back(new_finding(
        "no-pdb", Severity::info, ref, std::nullopt, "No PodDisruptionBudget",
        std::to_string(replicas) + " replicas, no PDB: a node drain may stop them all at once.",
        "Add a PDB with maxUnavailable: 1.", {}));
}

} // namespace velor::diagnostics
