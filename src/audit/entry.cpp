/*
 * Builds, writes and reads the lines of the audit log. new_object_audit_entry stamps the current
 * time and user and copies the cluster and object fields; write_audit_entry_json writes fourteen
 * keys in a fixed order, with error as a code name or null; read_audit_entry parses a line back.
 * EntryReader checks each field's presence and type and keeps only the first failure, worded as
 * the JSON reader's own messages. Environments map to and from names by position in
 * environment_names.
 */
#include "audit/entry.hpp"

#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/debug_text.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"

namespace velor::audit {

namespace {

// Position is the Environment's numeric value in both directions, so this table's order must
// follow the enum's.
constexpr std::array<std::string_view, 4> environment_names{"prod", "preprod", "test", "vyn"};

// An unset variable and one that is not valid UTF-8 both count as absent, so current_user_name
// falls through to the next name.
std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !common::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

// The reader of one field: a failure names the field as the JSON reader would.
std::string wrong_type(std::string_view key, std::string_view expected) {
    return "invalid type for field `" + std::string(key) + "`, expected " + std::string(expected);
}

class EntryReader {
public:
    explicit EntryReader(const nlohmann::json& object) : object_(object) {}

    // The field is required: absence records "missing field" and gives false.
    bool text(std::string_view key, std::string& out) {
        const auto* value = find(key, true);
        if (value == nullptr)
            return false;
        if (!value->is_string())
            return fail(wrong_type(key, "a string"));
        out = value->get<std::string>();
        return true;
    }
    // Absent or null leaves out untouched; the result is failure_.empty() so that an earlier
    // recorded failure is not reported as success.
    bool optional_text(std::string_view key, std::optional<std::string>& out) {
        const auto* value = find(key, false);
        if (value == nullptr || value->is_null())
            return failure_.empty();
        if (!value->is_string())
            return fail(wrong_type(key, "a string or null"));
        out = value->get<std::string>();
        return true;
    }
    bool boolean(std::string_view key, bool& out) {
        const auto* value = find(key, true);
        if (value == nullptr)
            return false;
        if (!value->is_boolean())
            return fail(wrong_type(key, "a boolean"));
        out = value->get<bool>();
        return true;
    }
    bool environment(Environment& out) {
        std::string name;
        if (!text("environment", name))
            return false;
        auto parsed = environment_from_name(name);
        if (!parsed)
            return fail("unknown variant `" + common::debug_escaped(name) +
                        "`, expected one of `prod`, `preprod`, `test`, `vyn`");
        out = *parsed;
        return true;
    }
    // Null or absent means no error; a name with no matching code fails, quoting it escaped.
    bool error(std::optional<ErrorCode>& out) {
        std::optional<std::string> name;
        if (!optional_text("error", name))
            return false;
        if (!name)
            return true;
        out = error_code_from_name(*name);
        if (!out)
            return fail("unknown error code `" + common::debug_escaped(*name) + "`");
        return true;
    }
    const std::string& failure() const { return failure_; }

private:
    // Only required fields record a failure when absent.
    const nlohmann::json* find(std::string_view key, bool required) {
        auto it = object_.find(key);
        if (it != object_.end())
            return &*it;
        if (required)
            fail("missing field `" + std::string(key) + "`");
        return nullptr;
    }
    // Keeps the first reason only and returns false, so callers can write return fail(...).
    bool fail(std::string reason) {
        if (failure_.empty())
            failure_ = std::move(reason);
        return false;
    }

    const nlohmann::json& object_;
    std::string failure_;
};

} // namespace

std::string_view environment_name(Environment environment) {
    return environment_names[static_cast<std::size_t>(environment)];
}

std::optional<Environment> environment_from_name(std::string_view name) {
    for (std::size_t i = 0; i < environment_names.size(); ++i)
        if (environment_names[i] == name)
            return static_cast<Environment>(i);
    return std::nullopt;
}

AuditEntry new_object_audit_entry(const AuditCluster& cluster, std::string_view action,
                                  const AuditObject& object, bool force, std::string change_hash,
                                  std::optional<ErrorCode> error) {
    AuditEntry entry;
    entry.time = audit_time_text(common::UtcTime::now());
    entry.user = current_user_name();
    entry.cluster_id = cluster.id;
    entry.cluster_name = cluster.name;
    entry.environment = cluster.environment;
    entry.action = action;
    entry.group = object.group;
    entry.version = object.version;
    entry.kind = object.kind;
    // Copied only when present; cluster objects leave the namespace empty.
    if (object.namespace_)
        entry.namespace_ = std::string(*object.namespace_);
    entry.name = object.name;
    entry.force = force;
    entry.change_hash = std::move(change_hash);
    entry.error = error;
    return entry;
}

AuditEntry new_audit_entry(const AuditCluster& cluster, std::string_view action,
                           const AuditObject& object, std::string change_hash,
                           std::optional<ErrorCode> error) {
    return new_object_audit_entry(cluster, action, object, false, std::move(change_hash), error);
}

std::string current_user_name() {
    return current_user_name(process_env);
}

std::string current_user_name(const EnvLookup& env) {
    // USERNAME is tried before USER; with only USER set, USER's value is used, and with neither
    // the result is "unknown".
    if (auto name = env("USERNAME"))
        return *name;
    if (auto name = env("USER"))
        return *name;
    return "unknown";
}

std::string audit_time_text(common::UtcTime time) {
    // Only years outside 0000-9999 have no RFC 3339 form; a clock that far off is stamped 1970.
    return common::format_rfc3339(time, common::FractionDigits::trimmed)
        .value_or("1970-01-01T00:00:00Z");
}

void write_audit_entry_json(const AuditEntry& entry, std::string& out) {
    common::OrderedObject object;
    object.add("time", entry.time)
        .add("user", entry.user)
        .add("clusterId", entry.cluster_id)
        .add("clusterName", entry.cluster_name)
        .add("environment", std::string(environment_name(entry.environment)))
        .add("action", entry.action)
        .add("group", entry.group)
        .add("version", entry.version)
        .add("kind", entry.kind)
        .add("namespace", entry.namespace_)
        .add("name", entry.name)
        .add("force", entry.force)
        .add("changeHash", entry.change_hash);
    // Written as null rather than left out, so every line carries all fourteen keys and the
    // reader's optional error field accepts it.
    if (entry.error)
        object.add("error", std::string(error_code_name(*entry.error)));
    else
        object.add("error", nullptr);
    out += common::write_compact(object.value());
}

common::Outcome<AuditEntry> read_audit_entry(std::string_view line) {
    auto parsed = common::read_json(line);
    if (!parsed.ok())
        return common::Failure{parsed.reason()};
    if (!parsed->is_object())
        return common::Failure{"an audit line must be a JSON object"};
    AuditEntry entry;
    EntryReader reader(*parsed);
    // The && chain stops at the first bad field, in the order written; a line without "force", for
    // example, fails with "missing field `force`".
    bool ok = reader.text("time", entry.time) && reader.text("user", entry.user) &&
              reader.text("clusterId", entry.cluster_id) &&
              reader.text("clusterName", entry.cluster_name) &&
              reader.environment(entry.environment) && reader.text("action", entry.action) &&
              reader.text("group", entry.group) && reader.text("version", entry.version) &&
              reader.text("kind", entry.kind) &&
              reader.optional_text("namespace", entry.namespace_) &&
              reader.text("name", entry.name) && reader.boolean("force", entry.force) &&
              reader.text("changeHash", entry.change_hash) && reader.error(entry.error);
    if (!ok)
        return common::Failure{reader.failure()};
    return entry;
}

} // namespace velor::audit
