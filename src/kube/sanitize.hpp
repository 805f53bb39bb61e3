// What leaves the backend of a cluster object: managed fields and the last-applied annotation
// removed, a Secret's values blanked (its keys stay) and its stringData dropped; and the error
// member of stream event records.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/compact_json.hpp"
#include "error.hpp"
#include "kube/target.hpp"

namespace velor::kube {

struct SanitizedObject {
    std::string uid;
    nlohmann::json object; // members in ascending key order
};

inline constexpr std::string_view last_applied_annotation =
    "kubectl.kubernetes.io/last-applied-configuration";

// Removes in place what never leaves the backend (the object's uid is not required here).
void strip_object(nlohmann::json& object, bool is_secret);

// How CompactJson::parse leaves out, while it reads, the members strip_object removes from
// every object (Secret values, which are blanked rather than removed, excepted).
const common::CompactParseOptions& stripped_parse_options();

// True when a compact object says it is a core Secret (apiVersion "v1", kind "Secret").
bool has_secret_type_header(common::JsonView object);

// Consumes the object. Nothing for an object without a metadata uid. `is_secret` is the
// caller's knowledge; an object with apiVersion "v1" and kind "Secret" counts as one anyway.
std::optional<SanitizedObject> sanitize_object(nlohmann::json object, bool is_secret);

// The core Secret kind: empty group and plural "secrets", any version.
bool is_secrets_target(const WatchTarget& target);

// Appends `"error":{...}` (code, message, detail, hint) to an event record being written as
// JSON text, with a leading comma unless the record has no member yet (its text ends in '{').
void serialize_error_field(std::string& record, const AppError& error);

} // namespace velor::kube
