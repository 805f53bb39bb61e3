/*
 * Reads and writes health.json by turning JSON into a HealthFile through small readers, each
 * returning a Failure that names the bad member, and by building ordered objects so the members
 * always come out in a fixed order. Any record may be given as an object keyed by name or as an
 * array in member order. load_health_file and save_health_file expect the caller to hold the
 * settings lock, and the read and remove helpers take that lock themselves. A load that fails
 * marks the settings damaged, so the next save moves the old file aside, writes through a
 * temporary file and raises the generation.
 */
#include "health/settings.hpp"

#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "logging.hpp"

namespace velor::health {

namespace {

namespace fs = std::filesystem;
using common::Failure;
using common::OrderedJson;
using common::Outcome;
using nlohmann::json;

constexpr std::string_view log_target = "velor_lib::health::settings";
// Size limit handed to read_file_if_exists; load_health_file treats any failure that call reports
// as a damaged file.
constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;

// Only a JSON string is accepted; a number, null or object is refused, and the error names the
// member in `what`.
Outcome<std::string> text_of(const json& value, std::string_view what) {
    if (!value.is_string())
        return Failure{"invalid type for `" + std::string(what) + "`"};
    return value.get<std::string>();
}

// The first item that is not a string fails the whole list, so a partly good list is never kept;
// an empty array gives an empty vector.
Outcome<std::vector<std::string>> texts_of(const json& value, std::string_view what) {
    if (!value.is_array())
        return Failure{"invalid type for `" + std::string(what) + "`"};
    std::vector<std::string> out;
    for (const auto& item : value) {
        auto text = text_of(item, what);
        if (!text.ok())
            return Failure{text.reason()};
        out.push_back(std::move(text).value());
    }
    return out;
}

// The members of a record given as an object (by name) or as an array (in table order).
struct Members {
    std::vector<const json*> values;
    // A null pointer means the member is absent, so callers test presence before reading and can
    // report a missing field.
    const json* get(std::size_t i) const { return i < values.size() ? values[i] : nullptr; }
};

// In array form, element i fills slot i. A short array leaves the later slots null, which the
// callers then report as missing; for example, [["a"]] for prefs yields "missing field
// `registries`". In object form, unknown keys are ignored.
Outcome<Members> members_of(const json& value, std::initializer_list<const char*> names,
                            std::string_view record) {
    Members out;
    out.values.assign(names.size(), nullptr);
    if (value.is_array()) {
        if (value.size() > names.size())
            return Failure{"too many elements for " + std::string(record)};
        for (std::size_t i = 0; i < value.size(); ++i)
            out.values[i] = &value[i];
        return out;
    }
    if (!value.is_object())
        return Failure{"invalid type for " + std::string(record)};
    std::size_t i = 0;
    for (const char* name : names) {
        if (auto it = value.find(name); it != value.end())
            out.values[i] = &*it;
        ++i;
    }
    return out;
}

// Both lists are required here, whereas parse_file_value lets the whole prefs member be absent and
// keeps the defaults.
Outcome<HealthPrefs> parse_prefs(const json& value) {
    auto members = members_of(value, {"excluded", "registries"}, "prefs");
    if (!members.ok())
        return Failure{members.reason()};
    if (!members->get(0))
        return Failure{"missing field `excluded`"};
    if (!members->get(1))
        return Failure{"missing field `registries`"};
    auto excluded = texts_of(*members->get(0), "excluded");
    if (!excluded.ok())
        return Failure{excluded.reason()};
    auto registries = texts_of(*members->get(1), "registries");
    if (!registries.ok())
        return Failure{registries.reason()};
    return HealthPrefs{std::move(excluded).value(), std::move(registries).value()};
}

Outcome<std::string> required_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return Failure{std::string("missing field `") + key + "`"};
    return text_of(*it, key);
}

// The scope members out of `object` (the nested scope object, or the acceptance itself).
Outcome<AcceptScope> parse_scope(const json& object) {
    if (!object.is_object())
        return Failure{"invalid type for `scope`"};
    // The tag is read from the same object as the other scope members, which lets the flat command
    // form pass the acceptance object itself.
    auto tag = required_text(object, "scope");
    if (!tag.ok())
        return Failure{tag.reason()};
    // Kind defaults to rule, so a "rule" scope returns at once and any other members in the object
    // are ignored.
    AcceptScope scope;
    if (*tag == "rule")
        return scope;
    if (*tag == "namespace") {
        auto ns = required_text(object, "namespace");
        if (!ns.ok())
            return Failure{ns.reason()};
        scope.kind = AcceptScope::Kind::namespace_;
        scope.namespace_ = std::move(ns).value();
        return scope;
    }
    if (*tag != "object")
        return Failure{"unknown variant `" + common::debug_escaped(*tag) +
                       "`, expected one of `rule`, `namespace`, `object`"};
    scope.kind = AcceptScope::Kind::object;
    auto kind = required_text(object, "kind");
    auto name = required_text(object, "name");
    // Both members are looked up before either is checked; when both are bad, the error reported
    // is the one for `kind`.
    if (!kind.ok() || !name.ok())
        return Failure{kind.ok() ? name.reason() : kind.reason()};
    scope.object_kind = std::move(kind).value();
    scope.name = std::move(name).value();
    // The namespace of an object scope may be missing or null, and both leave object_namespace
    // empty; any other non-string value is refused.
    if (auto it = object.find("namespace"); it != object.end() && !it->is_null()) {
        auto ns = text_of(*it, "namespace");
        if (!ns.ok())
            return Failure{ns.reason()};
        scope.object_namespace = std::move(ns).value();
    }
    return scope;
}

// An acceptance; `flat`: the scope's members stand beside the others (command form).
Outcome<Acceptance> parse_acceptance(const json& value, bool flat) {
    auto members = members_of(value, {"id", "rule", "title", "scope", "reason", "until", "created"},
                              "acceptance");
    if (!members.ok())
        return Failure{members.reason()};
    // These names must stay in the same order as those given to members_of above, because the loop
    // matches them by index.
    static const char* const names[] = {"id",     "rule",  "title",  "scope",
                                        "reason", "until", "created"};
    Acceptance out;
    // Slots 3 (scope) and 5 (until) are null here because they are not required strings; they are
    // handled after the loop.
    std::string* texts[] = {&out.id,     &out.rule, &out.title,  nullptr,
                            &out.reason, nullptr,   &out.created};
    for (std::size_t i = 0; i < 7; ++i) {
        if (!texts[i])
            continue;
        const json* member = members->get(i);
        if (!member)
            return Failure{std::string("missing field `") + names[i] + "`"};
        auto text = text_of(*member, names[i]);
        if (!text.ok())
            return Failure{text.reason()};
        *texts[i] = std::move(text).value();
    }
    // until is optional: missing or null means no end date, and any other non-string is refused.
    if (const json* until = members->get(5); until && !until->is_null()) {
        auto text = text_of(*until, "until");
        if (!text.ok())
            return Failure{text.reason()};
        out.until = std::move(text).value();
    }
    const json* scope = members->get(3);
    if (!scope)
        return Failure{"missing field `scope`"};
    // In command form, a string "scope" is the tag itself, as in
    // {"scope":"namespace","namespace":"a"}, so the scope members are read from the acceptance. In
    // file form, a string scope fails with an invalid type.
    auto parsed = (flat && scope->is_string()) ? parse_scope(value) : parse_scope(*scope);
    if (!parsed.ok())
        return Failure{parsed.reason()};
    out.scope = std::move(parsed).value();
    return out;
}

// An absent prefs member keeps the defaults that HealthFile starts with, and an absent accepted
// member leaves the map empty.
Outcome<HealthFile> parse_file_value(const json& value) {
    auto members = members_of(value, {"prefs", "accepted"}, "health file");
    if (!members.ok())
        return Failure{members.reason()};
    HealthFile file;
    if (const json* prefs = members->get(0)) {
        auto parsed = parse_prefs(*prefs);
        if (!parsed.ok())
            return Failure{parsed.reason()};
        file.prefs = std::move(parsed).value();
    }
    if (const json* accepted = members->get(1)) {
        if (!accepted->is_object())
            return Failure{"invalid type for `accepted`"};
        for (const auto& [cluster, list] : accepted->items()) {
            if (!list.is_array())
                return Failure{"invalid type for the acceptances of " + cluster};
            // operator[] creates the entry before the list is read, so a cluster stored with an
            // empty array still gets an entry with no acceptances.
            auto& out = file.accepted[cluster];
            for (const auto& item : list) {
                auto acceptance = parse_acceptance(item, false);
                if (!acceptance.ok())
                    return Failure{acceptance.reason()};
                out.push_back(std::move(acceptance).value());
            }
        }
    }
    return file;
}

OrderedJson scope_json(const AcceptScope& scope) {
    common::OrderedObject out;
    switch (scope.kind) {
    case AcceptScope::Kind::rule:
        out.add("scope", "rule");
        break;
    case AcceptScope::Kind::namespace_:
        out.add("scope", "namespace").add("namespace", scope.namespace_);
        break;
    case AcceptScope::Kind::object:
        out.add("scope", "object")
            .add("kind", scope.object_kind)
            .add("namespace", scope.object_namespace)
            .add("name", scope.name);
        break;
    }
    return std::move(out).value();
}

// The file form nests the scope under "scope", unlike acceptance_json, which spreads its members
// at the top level.
OrderedJson file_acceptance_json(const Acceptance& a) {
    common::OrderedObject out;
    out.add("id", a.id).add("rule", a.rule).add("title", a.title);
    out.add("scope", scope_json(a.scope));
    out.add("reason", a.reason).add("until", a.until).add("created", a.created);
    return std::move(out).value();
}

OrderedJson prefs_json(const HealthPrefs& prefs) {
    common::OrderedObject out;
    out.add("excluded", prefs.excluded).add("registries", prefs.registries);
    return std::move(out).value();
}

} // namespace

// These are the preferences used when there is no file, the file cannot be read, or the file has
// no prefs member.
HealthPrefs default_health_prefs() {
    return {{"kube-system", "kube-public", "kube-node-lease", "cattle-*", "fleet-*",
             "cis-operator-system", "local-path-storage"},
            {}};
}

std::string write_health_file(const HealthFile& file) {
    OrderedJson accepted = OrderedJson::object();
    // std::map visits clusters sorted by id, so the same data always gives the same text.
    for (const auto& [cluster, list] : file.accepted) {
        OrderedJson items = OrderedJson::array();
        for (const auto& acceptance : list)
            items.push_back(file_acceptance_json(acceptance));
        accepted[cluster] = std::move(items);
    }
    common::OrderedObject out;
    out.add("prefs", prefs_json(file.prefs)).add("accepted", std::move(accepted));
    return common::write_pretty(std::move(out).value());
}

Outcome<HealthFile> parse_health_file(std::string_view text) {
    auto value = common::read_json(text);
    if (!value.ok())
        return Failure{value.reason()};
    return parse_file_value(*value);
}

// There are three outcomes. A read or parse failure sets the damaged flag and returns the
// defaults. A missing file returns the defaults and leaves the flag alone. A good parse clears the
// flag.
HealthFile load_health_file(HealthSettings& settings) {
    auto text = common::read_file_if_exists(settings.file(), max_file_bytes);
    if (!text.ok()) {
        settings.damaged_on_load() = true;
        return {};
    }
    if (!*text)
        return {};
    auto parsed = parse_health_file(**text);
    if (!parsed.ok()) {
        settings.damaged_on_load() = true;
        return {};
    }
    settings.damaged_on_load() = false;
    return std::move(parsed).value();
}

Status save_health_file(HealthSettings& settings, const HealthFile& file) {
    // The damaged file is moved aside before it would be overwritten, so its content is kept. The
    // flag is cleared only after a successful move, and a failed move aborts the save.
    if (settings.damaged_on_load()) {
        auto moved = common::move_aside_damaged(settings.file());
        if (!moved.ok())
            return std::move(moved).error();
        // The result of the move may hold no path when nothing was moved, and the warning is
        // logged only when a file was actually moved.
        if (*moved)
            log::warn(log_target, "damaged health file moved aside",
                      {{"file", (*moved)->string()}});
        settings.damaged_on_load() = false;
    }
    // For example, health.json gives health.json.tmp as the temporary path for the atomic write.
    fs::path temp = settings.file();
    temp.replace_extension(".json.tmp");
    common::AtomicWriteOptions options;
    options.temp_path = temp;
    // A failed write returns here, so the generation, which engines compare to decide on
    // reloading, rises only after a successful write.
    VELOR_CHECK(common::write_file_atomic(settings.file(), write_health_file(file), options));
    settings.raise_generation();
    return ok_status();
}

HealthPrefs read_health_prefs(HealthSettings& settings) {
    // The lock keeps this load from seeing a file that a concurrent save is still replacing.
    std::lock_guard lock(settings.lock());
    return load_health_file(settings).prefs;
}

std::vector<Acceptance> read_acceptances(HealthSettings& settings, const std::string& cluster_id) {
    std::lock_guard lock(settings.lock());
    auto file = load_health_file(settings);
    auto it = file.accepted.find(cluster_id);
    return it == file.accepted.end() ? std::vector<Acceptance>{} : std::move(it->second);
}

Status remove_cluster_acceptances(HealthSettings& settings, const std::string& cluster_id) {
    std::lock_guard lock(settings.lock());
    auto file = load_health_file(settings);
    // When the cluster had no entry, nothing is written and the generation does not change.
    if (file.accepted.erase(cluster_id) == 0)
        return ok_status();
    return save_health_file(settings, file);
}

std::string write_health_prefs(const HealthPrefs& prefs) {
    return common::write_compact(prefs_json(prefs));
}

// This is the command form: the members of scope_json are spread between created-order fields, so
// a namespace scope shows "scope" and "namespace" at the top level.
nlohmann::ordered_json acceptance_json(const Acceptance& a) {
    common::OrderedObject out;
    out.add("id", a.id).add("rule", a.rule).add("title", a.title);
    OrderedJson scope = scope_json(a.scope);
    for (auto& [key, value] : scope.items())
        out.add(key, value);
    out.add("reason", a.reason).add("until", a.until).add("created", a.created);
    return std::move(out).value();
}

Outcome<Acceptance> read_acceptance_argument(const nlohmann::json& value) {
    return parse_acceptance(value, true);
}

Outcome<HealthPrefs> read_prefs_argument(const nlohmann::json& value) {
    return parse_prefs(value);
}

} // namespace velor::health
