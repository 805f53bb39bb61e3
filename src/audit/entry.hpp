// One audit log line: who changed what on which cluster, when, with which outcome. Every change
// command builds one after its change has run (dry runs are not recorded).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcome.hpp"
#include "common/rfc3339.hpp"
#include "error.hpp"

namespace velor::audit {

// The protection class of a cluster, as the change guard and the audit entries see it.
enum class Environment : std::uint8_t { prod, preprod, test, vyn };

// "prod", "preprod", "test", "vyn".
std::string_view environment_name(Environment environment);
std::optional<Environment> environment_from_name(std::string_view name);

// The cluster (or Argo CD instance) a change went to, as the caller knows it.
struct AuditCluster {
    std::string_view id;
    std::string_view name;
    Environment environment = Environment::prod;
};

// The changed object. Things that are not Kubernetes objects use a pseudo API type on our
// own domain (see cluster_entries.hpp).
// The view of an optional text, for AuditObject::namespace_.
inline std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

struct AuditObject {
    std::string_view group; // "" for the core group
    std::string_view version;
    std::string_view kind;
    std::string_view name;
    std::optional<std::string_view> namespace_; // none for cluster-wide objects
};

struct AuditEntry {
    std::string time; // RFC 3339 in UTC
    std::string user;
    std::string cluster_id;
    std::string cluster_name;
    Environment environment = Environment::prod;
    std::string action;
    std::string group;
    std::string version;
    std::string kind;
    std::optional<std::string> namespace_;
    std::string name;
    bool force = false;
    std::string change_hash;        // 64 lower-case hexadecimal digits
    std::optional<ErrorCode> error; // none when the change succeeded

    bool operator==(const AuditEntry&) const = default;
};

// The code of a failed outcome, none for a success.
template <class T> std::optional<ErrorCode> outcome_code(const Result<T>& outcome) {
    if (outcome.ok())
        return std::nullopt;
    return outcome.error().code();
}

// An entry stamped with the current time and user.
AuditEntry new_object_audit_entry(const AuditCluster& cluster, std::string_view action,
                                  const AuditObject& object, bool force, std::string change_hash,
                                  std::optional<ErrorCode> error);
// The same for changes that have no force flag.
AuditEntry new_audit_entry(const AuditCluster& cluster, std::string_view action,
                           const AuditObject& object, std::string change_hash,
                           std::optional<ErrorCode> error);

// Reads one environment variable; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// USERNAME, else USER (an empty value counts as set), else "unknown"; read anew every time.
std::string current_user_name();
std::string current_user_name(const EnvLookup& env);

// "2025-03-04T10:15:30Z", with ".fraction" (trailing zeros dropped) only when not zero.
std::string audit_time_text(common::UtcTime time);

// Appends the entry's compact JSON object (keys in declaration order, no line feed). Texts that
// are not valid UTF-8 have their bad bytes replaced, so writing never fails.
void write_audit_entry_json(const AuditEntry& entry, std::string& out);

// One line (without its line end) read back strictly: one object, every field but namespace
// and error present with its type, no key twice; unknown keys are skipped.
common::Outcome<AuditEntry> read_audit_entry(std::string_view line);

} // namespace velor::audit
