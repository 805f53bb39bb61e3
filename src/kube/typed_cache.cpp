/*
 * A fixed table of the kinds the typed caches keep, each with its slot, plus helpers that turn a
 * table entry into a watch target or into a parser that accepts only objects of that entry's
 * apiVersion and kind. It also holds the helpers that take an object's namespace-and-name key from
 * its metadata and that cut an object down to its identity fields.
 */
#include "kube/typed_cache.hpp"

#include "common/json_read.hpp"
#include "kube/target.hpp"

namespace velor::kube {

// Slots are fixed numbers, not table positions: from Job on the two differ (Job is at index 2 but
// has slot 3), so look entries up by their slot field.
const std::vector<TypedCacheKind>& typed_cache_kinds() {
    static const std::vector<TypedCacheKind> kinds = {
        {0, "Pod", "", "v1", "pods", true},
        {1, "Node", "", "v1", "nodes", false},
        {3, "Job", "batch", "v1", "jobs", true},
        {4, "PersistentVolumeClaim", "", "v1", "persistentvolumeclaims", true},
        {5, "Deployment", "apps", "v1", "deployments", true},
        {6, "StatefulSet", "apps", "v1", "statefulsets", true},
        {7, "DaemonSet", "apps", "v1", "daemonsets", true},
        {8, "CronJob", "batch", "v1", "cronjobs", true},
        {9, "Service", "", "v1", "services", true},
        {10, "EndpointSlice", "discovery.k8s.io", "v1", "endpointslices", true},
        {11, "PodDisruptionBudget", "policy", "v1", "poddisruptionbudgets", true},
    };
    return kinds;
}

WatchTarget typed_cache_target(const TypedCacheKind& kind) {
    // The table's field order (kind before group) differs from WatchTarget's, so each field is
    // named explicitly here.
    return WatchTarget{kind.group, kind.version, kind.kind, kind.plural, kind.namespaced};
}

ObjectKey object_key_of(const nlohmann::json& object) {
    auto metadata = object.find("metadata");
    // An object without metadata gets the empty key ("", "").
    if (metadata == object.end())
        return {};
    return {common::string_member(*metadata, "namespace"), common::string_member(*metadata, "name")};
}

nlohmann::json reduce_to_identity(const nlohmann::json& object) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* member : {"apiVersion", "kind"})
        if (auto it = object.find(member); it != object.end())
            out[member] = *it;
    nlohmann::json metadata = nlohmann::json::object();
    // When metadata is missing or is not an object, the result still carries an empty metadata
    // object.
    if (auto it = object.find("metadata"); it != object.end() && it->is_object())
        for (const char* member : {"name", "namespace", "uid", "resourceVersion"})
            if (auto field = it->find(member); field != it->end())
                metadata[member] = *field;
    out["metadata"] = std::move(metadata);
    return out;
}

RecordParser<WatchedObject> kind_checked_parser(const TypedCacheKind& kind) {
    // The core group is the empty string, giving "v1" for Pod and "batch/v1" for Job.
    std::string api_version =
        *kind.group ? std::string(kind.group) + "/" + kind.version : std::string(kind.version);
    std::string kind_name = kind.kind;
    // The strings are captured by value, so the parser does not depend on the table entry it was
    // built from. An accepted object is returned as the same shared record; a rejected one yields
    // nullptr.
    return [api_version, kind_name](const ObjectRef& object) -> std::shared_ptr<const WatchedObject> {
        common::JsonView view = object->view();
        common::JsonView metadata = view.find("metadata");
        if (!view.find("apiVersion").equals(api_version) || !view.find("kind").equals(kind_name) ||
            !metadata.is_object() || !metadata.find("name").is_string())
            return nullptr;
        return object;
    };
}

} // namespace velor::kube
