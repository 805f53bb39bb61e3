/*
 * Sanitizes cluster objects in two forms. Parsed JSON is stripped in place, and compact JSON is
 * filtered while it is parsed through stripped_parse_options. Both forms drop
 * metadata.managedFields and the last-applied annotation. Blanking Secret data and erasing
 * stringData happen in strip_object; for compact objects only the Secret test is given here.
 * sanitize_object also requires a string metadata.uid and returns it beside the stripped object.
 */
#include "kube/sanitize.hpp"

namespace velor::kube {

using nlohmann::json;

namespace {

// All type checks come before get_ref, so a missing or non-string apiVersion or kind just means
// not a Secret.
bool has_secret_type_header(const json& object) {
    auto api_version = object.find("apiVersion");
    auto kind = object.find("kind");
    return api_version != object.end() && kind != object.end() && api_version->is_string() &&
           kind->is_string() && api_version->get_ref<const std::string&>() == "v1" &&
           kind->get_ref<const std::string&>() == "Secret";
}

// Each data value becomes an empty string while its key stays, so which keys exist is still
// visible. A data member that is not an object is left alone.
void blank_secret_values(json& object) {
    if (auto data = object.find("data"); data != object.end() && data->is_object())
        for (auto& [key, value] : data->items())
            value = "";
    object.erase("stringData");
}

} // namespace

// Non-objects are returned untouched. A missing metadata only skips the metadata step; Secret
// blanking still follows the flag or the v1/Secret header.
void strip_object(json& object, bool is_secret) {
    if (!object.is_object())
        return;
    if (auto metadata = object.find("metadata"); metadata != object.end() && metadata->is_object()) {
        metadata->erase("managedFields");
        if (auto annotations = metadata->find("annotations");
            annotations != metadata->end() && annotations->is_object())
            annotations->erase(std::string(last_applied_annotation));
    }
    if (is_secret || has_secret_type_header(object))
        blank_secret_values(object);
}

const common::CompactParseOptions& stripped_parse_options() {
    static const common::CompactParseOptions options{
        .drop_members = {{"metadata", "managedFields"},
                         {"metadata", "annotations", std::string(last_applied_annotation)}}};
    return options;
}

bool has_secret_type_header(common::JsonView object) {
    return object.find("apiVersion").equals("v1") && object.find("kind").equals("Secret");
}

// Returns nothing for a non-object, for a missing or non-object metadata, or for a non-string uid.
// The object is stripped only after these checks pass.
std::optional<SanitizedObject> sanitize_object(json object, bool is_secret) {
    if (!object.is_object())
        return std::nullopt;
    auto metadata = object.find("metadata");
    if (metadata == object.end() || !metadata->is_object())
        return std::nullopt;
    auto uid = metadata->find("uid");
    if (uid == metadata->end() || !uid->is_string())
        return std::nullopt;
    SanitizedObject out;
    out.uid = uid->get<std::string>();
    strip_object(object, is_secret);
    out.object = std::move(object);
    return out;
}

bool is_secrets_target(const WatchTarget& target) {
    // The empty group is the core API group, so a resource named secrets in any other group does
    // not match.
    return target.group.empty() && target.plural == "secrets";
}

void serialize_error_field(std::string& record, const AppError& error) {
    // A record "{" gets "error":{...} with no comma, while a record ending after a member gets a
    // comma first. An empty record also gets no comma.
    if (!record.empty() && record.back() != '{')
        record += ',';
    record += "\"error\":";
    serialize_app_error_compact(error, record);
}

} // namespace velor::kube
