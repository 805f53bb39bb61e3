/*
 * Validates and stores health-check preferences and accepted findings per cluster, and writes an
 * audit entry for each acceptance change. User input is trimmed and checked by local validators
 * that return invalid_input errors with user-facing messages, and only the cleaned copy is stored.
 * Every change loads the health file, modifies it and saves it while holding the settings lock, so
 * concurrent updates cannot overwrite each other. Accepting or removing a finding first requires
 * the cluster to exist and the audit log to be writable; the audit entry is written after the lock
 * is released.
 */
#include "health/acceptances.hpp"

#include <algorithm>

#include "account/rules.hpp"
#include "audit/change_hash.hpp"
#include "audit/cluster_entries.hpp"
#include "audit/steps.hpp"
#include "audit_log.hpp"
#include "clusters/registry.hpp"
#include "common/utf8.hpp"

namespace velor::health {

namespace {

// Applies to each preference list separately, counted after cleaning.
constexpr std::size_t max_entries = 200;
constexpr std::size_t max_acceptances = 500;
constexpr std::string_view example_registry = "registry.example.com";

AppError invalid(std::string message) {
    return AppError(ErrorCode::invalid_input, std::move(message));
}

// Unicode white space (a no-break or ideographic space too) at either end goes.
std::string trim(std::string_view text) {
    return account::trim_white_space(text);
}

bool is_namespace_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A trailing * is stripped before the check, so "team-*" is checked as "team-". A lone "*" leaves
// nothing and fails, as do uppercase letters and names over 63 characters.
Status check_namespace_pattern(const std::string& entry) {
    std::string_view rest = entry;
    if (!rest.empty() && rest.back() == '*')
        rest.remove_suffix(1);
    if (rest.empty() || rest.size() > 63 ||
        !std::all_of(rest.begin(), rest.end(), is_namespace_char))
        return invalid("\"" + entry + "\" is not a namespace name (a trailing * is allowed).");
    return ok_status();
}

Status check_registry(const std::string& entry) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    };
    if (entry.empty() || entry.size() > 255 || entry.find("://") != std::string::npos ||
        !std::all_of(entry.begin(), entry.end(), allowed))
        return invalid("\"" + entry + "\" is not a registry (like " +
                       std::string(example_registry) + ", without https://).");
    return ok_status();
}

bool valid_rule_id(const std::string& rule) {
    return !rule.empty() && rule.size() <= 64 && std::all_of(rule.begin(), rule.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

bool valid_date(const std::string& text) {
    // The shape is checked first: ten characters, dashes at positions 4 and 7, digits elsewhere.
    // This guarantees that std::stoi below only sees digits.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    int year = std::stoi(text.substr(0, 4));
    int month = std::stoi(text.substr(5, 2));
    int day = std::stoi(text.substr(8, 2));
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1)
        return false;
    // Gregorian leap rule: 2024-02-29 passes (divisible by 4, not by 100), 1900-02-29 fails
    // (divisible by 100, not by 400), and 2000-02-29 passes.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The first `count` characters (Unicode scalar values) of the text.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx) and cuts before the lead
    // byte of character count+1. For "héllo" with count 2 (bytes h, C3, A9, l, ...), the cut falls
    // at l, giving "hé". Shorter text comes back whole.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count)
            return text.substr(0, i);
    return text;
}

std::vector<std::string> cleaned(const std::vector<std::string>& entries, bool registries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        std::string text = trim(entry);
        // Trailing slashes are dropped from registries only, so "registry.example.com//" becomes
        // "registry.example.com". Entries left empty are skipped, not rejected.
        while (registries && !text.empty() && text.back() == '/')
            text.pop_back();
        if (!text.empty())
            out.push_back(std::move(text));
    }
    return out;
}

// Builds the value whose hash identifies the change in the audit entry. The rule-wide scope has no
// further members, and an absent object namespace or end date is written as null.
nlohmann::json change_value(const Acceptance& a) {
    nlohmann::json scope = {{"scope", "rule"}};
    if (a.scope.kind == AcceptScope::Kind::namespace_)
        scope = {{"scope", "namespace"}, {"namespace", a.scope.namespace_}};
    else if (a.scope.kind == AcceptScope::Kind::object)
        scope = {{"scope", "object"},
                 {"kind", a.scope.object_kind},
                 {"namespace", a.scope.object_namespace ? nlohmann::json(*a.scope.object_namespace)
                                                        : nlohmann::json(nullptr)},
                 {"name", a.scope.name}};
    return {{"rule", a.rule},
            {"scope", scope},
            {"until", a.until ? nlohmann::json(*a.until) : nlohmann::json(nullptr)}};
}

std::optional<std::string_view> scope_namespace(const AcceptScope& scope) {
    if (scope.kind == AcceptScope::Kind::namespace_)
        return scope.namespace_;
    if (scope.kind == AcceptScope::Kind::object && scope.object_namespace)
        return *scope.object_namespace;
    return std::nullopt;
}

// The entry of an acceptance change; a cluster gone meanwhile is the command's error.
Status audit_health_change(const AcceptContext& context, const std::string& cluster_id,
                           std::string_view action, const Acceptance& acceptance,
                           std::optional<ErrorCode> error) {
    // A cluster deleted since the caller's own check makes the whole command fail here.
    VELOR_TRY(auto cluster, clusters::get_cluster(context.registry, cluster_id));
    auto entry = audit::new_object_audit_entry(
        {cluster.id, cluster.name, cluster.environment}, action,
        audit::health_acceptance_object(scope_namespace(acceptance.scope), acceptance.rule), false,
        audit::change_hash(change_value(acceptance)), error);
    // A failed append is only logged and does not change the command's result.
    auto appended = audit::append_audit_entry(context.audit, entry);
    if (!appended.ok())
        audit::log_audit_append_failure(appended.error(), cluster.name);
    return ok_status();
}

Result<Acceptance> store_acceptance(const AcceptContext& context, const std::string& cluster_id,
                                    const Acceptance& acceptance) {
    // Validation runs before the lock is taken. The stored copy gets its id and creation date from
    // the context, replacing any values the caller passed.
    VELOR_TRY(Acceptance stored, check_acceptance(acceptance));
    stored.id = context.new_id;
    stored.created = context.today;
    std::lock_guard lock(context.settings.lock());
    HealthFile file = load_health_file(context.settings);
    auto& list = file.accepted[cluster_id];
    // At the limit, the error is returned and nothing is saved.
    if (list.size() >= max_acceptances)
        return invalid("Too many accepted findings in this cluster.");
    list.push_back(stored);
    VELOR_CHECK(save_health_file(context.settings, file));
    return stored;
}

} // namespace

Result<HealthPrefs> clean_health_prefs(const HealthPrefs& prefs) {
    // The limits apply to the cleaned lists, so blank entries do not count against them.
    HealthPrefs out{cleaned(prefs.excluded, false), cleaned(prefs.registries, true)};
    if (out.excluded.size() > max_entries || out.registries.size() > max_entries)
        return invalid("Too many entries.");
    for (const auto& entry : out.excluded)
        VELOR_CHECK(check_namespace_pattern(entry));
    for (const auto& entry : out.registries)
        VELOR_CHECK(check_registry(entry));
    return out;
}

Result<HealthPrefs> save_health_prefs(HealthSettings& settings, const HealthPrefs& prefs) {
    VELOR_TRY(auto clean, clean_health_prefs(prefs));
    // The rest of the file, such as accepted findings, is reloaded under the lock and kept
    // unchanged.
    std::lock_guard lock(settings.lock());
    HealthFile file = load_health_file(settings);
    file.prefs = clean;
    VELOR_CHECK(save_health_file(settings, file));
    return clean;
}

Result<Acceptance> check_acceptance(const Acceptance& acceptance) {
    Acceptance out = acceptance;
    if (!valid_rule_id(out.rule))
        return invalid("Not a rule.");
    out.reason = trim(out.reason);
    // Length is counted in Unicode scalar values after trimming, so a reason made only of white
    // space counts as empty.
    if (out.reason.empty() || common::count_scalars(out.reason) > 500)
        return invalid("Say why it is accepted (up to 500 characters).");
    // A long title is shortened to 200 characters instead of being rejected.
    out.title = first_characters(out.title, 200);
    if (out.until && !valid_date(*out.until))
        return invalid("The end date is YYYY-MM-DD.");
    // Object kind and name are limited in bytes. The optional object namespace follows the
    // namespace pattern rules, trailing * included. A rule-wide scope needs no further checks.
    if (out.scope.kind == AcceptScope::Kind::object) {
        if (out.scope.object_kind.empty() || out.scope.object_kind.size() > 64 ||
            out.scope.name.empty() || out.scope.name.size() > 253)
            return invalid("Not an object.");
        if (out.scope.object_namespace)
            VELOR_CHECK(check_namespace_pattern(*out.scope.object_namespace));
    } else if (out.scope.kind == AcceptScope::Kind::namespace_) {
        VELOR_CHECK(check_namespace_pattern(out.scope.namespace_));
    }
    return out;
}

Result<Acceptance> accept_finding(const AcceptContext& context, const std::string& cluster_id,
                                  const Acceptance& acceptance) {
    VELOR_CHECK(clusters::get_cluster(context.registry, cluster_id));
    VELOR_CHECK(audit::ensure_audit_writable(context.audit));
    // The result is kept rather than propagated, so a store that fails after the checks above is
    // still audited with its error code before it is returned.
    auto stored = store_acceptance(context, cluster_id, acceptance);
    VELOR_CHECK(
        audit_health_change(context, cluster_id, "health-accept", acceptance,
                            stored.ok() ? std::nullopt : std::optional(stored.error().code())));
    return stored;
}

Status unaccept_finding(const AcceptContext& context, const std::string& cluster_id,
                        const std::string& acceptance_id) {
    VELOR_CHECK(clusters::get_cluster(context.registry, cluster_id));
    VELOR_CHECK(audit::ensure_audit_writable(context.audit));
    // The lock is held only inside this block, so the audit entry below is written after it is
    // released.
    Acceptance removed;
    {
        std::lock_guard lock(context.settings.lock());
        HealthFile file = load_health_file(context.settings);
        auto cluster = file.accepted.find(cluster_id);
        // An unknown cluster entry or acceptance id counts as already removed: the call succeeds
        // with no save and no audit entry.
        if (cluster == file.accepted.end())
            return ok_status();
        auto& list = cluster->second;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const Acceptance& a) { return a.id == acceptance_id; });
        if (it == list.end())
            return ok_status();
        removed = *it;
        list.erase(it);
        // A cluster with no acceptances left is removed from the file entirely.
        if (list.empty())
            file.accepted.erase(cluster);
        VELOR_CHECK(save_health_file(context.settings, file));
    }
    // The removed copy is audited, so its rule, scope and end date go into the entry's hash.
    return audit_health_change(context, cluster_id, "health-unaccept", removed, std::nullopt);
}

} // namespace velor::health
