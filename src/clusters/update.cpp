/*
 * Reads a partial cluster update from JSON and applies it to one record in a single locked
 * load-change-save cycle. A member absent from the patch leaves the record as it is. A present
 * text member is trimmed and checked, and a blank one clears the value. A present order moves the
 * record to that position. apply_custom_environment maps a record's group to a custom
 * environment's protection and applies the result through update_cluster.
 */
#include "clusters/update.hpp"

#include <algorithm>
#include <mutex>

#include "clusters/fields.hpp"
#include "clusters/rules.hpp"

namespace velor::clusters {

common::Outcome<ClusterUpdate> read_cluster_update(const nlohmann::json& value) {
    ClusterUpdate patch;
    FieldReader in(value, "ClusterUpdate");
    std::optional<std::size_t> environment;
    // Every field is read first, and the reader's failure is checked only once, after the last
    // field.
    in.optional_text("name", patch.name);
    in.optional_word("environment", environment_words, environment);
    in.optional_text("color", patch.color);
    in.optional_text("defaultNamespace", patch.default_namespace);
    in.optional_boolean("confirmChanges", patch.confirm_changes);
    in.optional_boolean("readOnly", patch.read_only);
    in.optional_u32("order", patch.order);
    in.optional_text("argocdUrl", patch.argocd_url);
    in.optional_text("group", patch.group);
    if (!in.ok())
        return common::Failure{*in.failure()};
    // The index found in environment_words is cast straight to Environment, so that list must
    // follow the enum's order.
    if (environment)
        patch.environment = static_cast<Environment>(*environment);
    return patch;
}

namespace {

// The members of the patch on a copy of the record, in the order of the rules.
Status apply_patch(const std::vector<ClusterRecord>& list, ClusterRecord& record,
                   const ClusterUpdate& patch) {
    // The rules run in member order and the first refusal returns. Because the record is a copy, a
    // refusal leaves the list unchanged.
    if (patch.name) {
        VELOR_TRY(auto name, check_cluster_name(*patch.name));
        // The record's own id is excluded, so keeping the current name passes.
        VELOR_CHECK(check_cluster_name_unique(list, name, record.id));
        record.name = std::move(name);
    }
    if (patch.environment)
        record.environment = *patch.environment;
    if (patch.color) {
        auto color = normalize_optional_text(patch.color);
        // A blank color became none above and passes, which clears the record's color.
        VELOR_CHECK(check_cluster_color(color));
        record.color = std::move(color);
    }
    if (patch.default_namespace) {
        auto name = normalize_optional_text(patch.default_namespace);
        VELOR_CHECK(check_default_namespace(name));
        record.default_namespace = std::move(name);
    }
    if (patch.confirm_changes)
        record.confirm_changes = *patch.confirm_changes;
    if (patch.read_only)
        record.read_only = *patch.read_only;
    if (patch.argocd_url) {
        auto url = normalize_optional_text(patch.argocd_url);
        VELOR_CHECK(check_argocd_url(url));
        record.argocd_url = std::move(url);
    }
    if (patch.group) {
        VELOR_TRY(auto group, check_group_label(patch.group));
        record.group = std::move(group);
    }
    return ok_status();
}

} // namespace

Result<UpdatedCluster> update_cluster(const ClusterRegistry& registry, std::string_view id,
                                      const ClusterUpdate& patch) {
    std::lock_guard lock(registry.lock());
    VELOR_TRY(auto list, load_cluster_list(registry));
    auto index = find_cluster_index(list, id);
    if (!index)
        return cluster_not_found(id);
    // Both start as copies of the record, and only out.after is changed.
    UpdatedCluster out{list[*index], list[*index]};
    VELOR_CHECK(apply_patch(list, out.after, patch));
    list[*index] = out.after;
    if (patch.order) {
        auto moved = std::move(list[*index]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*index));
        // An order past the end is clamped. With three clusters, order 5 meets a list of two after
        // the erase, so the position is 2 and the record goes last.
        auto position = std::min<std::size_t>(*patch.order, list.size());
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), std::move(moved));
    }
    // The save renumbers every order, and nothing is written if a rule refused the patch.
    VELOR_CHECK(save_cluster_list(registry, list));
    // The record is looked up again by id because the move may have changed its index and the save
    // rewrote the orders.
    out.after = list[*find_cluster_index(list, id)];
    return out;
}

Result<ClusterRecord> apply_custom_environment(const ClusterRegistry& registry,
                                               const PreferencesStore& prefs,
                                               ClusterRecord record) {
    // Without a group, no preferences are read.
    if (!record.group)
        return record;
    // The caller must not hold the registry lock, because update_cluster takes it and std::mutex
    // is not recursive.
    VELOR_TRY(auto view, load_preferences_view(prefs));
    const auto* custom = find_custom_environment(view.environments, *record.group);
    if (!custom)
        return record;
    bool prod = custom->protection == Protection::prod;
    auto target = prod ? Environment::prod : Environment::test;
    // Only the environment is compared. When it already matches, confirm_changes is left as it is.
    if (record.environment == target)
        return record;
    ClusterUpdate patch;
    patch.environment = target;
    // Moving to prod also switches on confirm_changes, while moving to test leaves it unchanged.
    if (prod)
        patch.confirm_changes = true;
    VELOR_TRY(auto updated, update_cluster(registry, record.id, patch));
    return std::move(updated.after);
}

} // namespace velor::clusters
