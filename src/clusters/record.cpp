/*
 * Converts a ClusterRecord to ordered JSON and back. The writers build one ordered object per
 * record, so a single record and a list of them share the key order and value forms.
 * read_cluster_record uses FieldReader to require the nine mandatory keys and allow the four
 * optional ones to be missing or null, and it turns the environment word into the enum.
 */
#include "clusters/record.hpp"

#include "clusters/fields.hpp"

namespace velor::clusters {

common::OrderedJson cluster_record_json(const ClusterRecord& record) {
    common::OrderedObject out;
    // The environment is written as its name through environment_name, so reading it back through
    // environment_words gives the same value for the four known words.
    out.add("id", record.id)
        .add("name", record.name)
        .add("environment", std::string(environment_name(record.environment)))
        .add("color", record.color)
        .add("defaultNamespace", record.default_namespace)
        .add("confirmChanges", record.confirm_changes)
        .add("readOnly", record.read_only)
        .add("kubeconfigFile", record.kubeconfig_file)
        .add("context", record.context)
        .add("server", record.server)
        .add("order", record.order)
        .add("argocdUrl", record.argocd_url)
        .add("group", record.group);
    return std::move(out).value();
}

std::string write_cluster_record(const ClusterRecord& record) {
    return common::write_compact(cluster_record_json(record));
}

std::string write_cluster_records(const std::vector<ClusterRecord>& records) {
    // Built as an explicit array, so an empty vector writes [] and each element carries the same
    // key order as a single record.
    common::OrderedJson list = common::OrderedJson::array();
    for (const auto& record : records)
        list.push_back(cluster_record_json(record));
    return common::write_compact(list);
}

// Only the first failure is returned: a value missing both id and name reports only the missing
// id, since id is read first.
common::Outcome<ClusterRecord> read_cluster_record(const nlohmann::json& value) {
    ClusterRecord record;
    FieldReader in(value, "ClusterRecord");
    std::size_t environment = 0;
    in.text("id", record.id);
    in.text("name", record.name);
    in.word("environment", environment_words, environment);
    in.optional_text("color", record.color);
    in.optional_text("defaultNamespace", record.default_namespace);
    // Unlike in ImportItem, confirmChanges and readOnly are required here, so a stored record
    // without them is rejected rather than defaulted.
    in.boolean("confirmChanges", record.confirm_changes);
    in.boolean("readOnly", record.read_only);
    in.text("kubeconfigFile", record.kubeconfig_file);
    in.text("context", record.context);
    in.text("server", record.server);
    in.u32("order", record.order);
    in.optional_text("argocdUrl", record.argocd_url);
    in.optional_text("group", record.group);
    if (!in.ok())
        return common::Failure{*in.failure()};
    // Reached only when the environment word matched; the cast assumes environment_words follows
    // the order of Environment's values.
    record.environment = static_cast<Environment>(environment);
    return record;
}

} // namespace velor::clusters
