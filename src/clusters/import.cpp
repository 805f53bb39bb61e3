/*
 * Imports chosen contexts of an import session as clusters. Each item is checked against a list
 * that grows as items are planned, so a name must be unique among the existing clusters and the
 * other new ones. Only after every item is planned are the stored kubeconfig files written, one
 * per item, and then the whole list is saved. A failed write or save deletes the files written so
 * far. The session lock is taken before the registry lock, and the session is erased only after a
 * successful save; custom environments are applied after both locks are released.
 */
#include "clusters/import.hpp"

#include <mutex>

#include "clusters/fields.hpp"
#include "clusters/rules.hpp"
#include "clusters/update.hpp"
#include "common/utf8.hpp"
#include "logging.hpp"

namespace velor::clusters {

namespace {

namespace fs = std::filesystem;

// Target of the warnings logged when a roll back cannot delete a file.
constexpr std::string_view log_target = "velor_lib::clusters::registry";
// Counted in Unicode scalars, not bytes, so a multibyte stem is cut on a character boundary.
constexpr std::size_t stem_max_scalars = 70;

// A checked item: the record (no file yet) and the context it is made from.
struct Planned {
    ClusterRecord record;
    // Points into the session, so it stays valid only while the session lock is held and the
    // session is not erased.
    const kubeconfig::UsableContext* context;
};

Result<Planned> plan_item(const kubeconfig::ImportSession& session,
                          const std::vector<ClusterRecord>& list, const ImportItem& item,
                          runtime::RandomSource& random) {
    // The list already holds the items planned earlier in this call, so two items with the same
    // name fail here on the second one.
    VELOR_TRY(const auto* context, kubeconfig::find_session_context(session, item.context));
    VELOR_TRY(auto name, check_cluster_name(item.name));
    VELOR_CHECK(check_cluster_name_unique(list, name, std::nullopt));
    // Color and namespace are normalized before they are checked, and the normalized values are
    // what get stored.
    auto color = normalize_optional_text(item.color);
    auto default_namespace = normalize_optional_text(item.default_namespace);
    VELOR_CHECK(check_cluster_color(color));
    VELOR_CHECK(check_default_namespace(default_namespace));
    VELOR_TRY(auto group, check_group_label(item.group));
    // The id is drawn before any file exists, so a failure here leaves nothing to roll back.
    VELOR_TRY(auto id, random.uuid_v4());
    ClusterRecord record;
    record.id = std::move(id);
    record.name = std::move(name);
    record.environment = item.environment;
    record.color = std::move(color);
    record.default_namespace = std::move(default_namespace);
    // Without an explicit value only prod asks for confirmation: a test item without
    // confirmChanges gets false, and a prod one gets true.
    record.confirm_changes = item.confirm_changes.value_or(item.environment == Environment::prod);
    record.read_only = item.read_only.value_or(false);
    // Context and server come from the session context's summary; kubeconfig_file stays empty
    // until write_one names the file.
    record.context = context->summary.name;
    record.server = context->summary.server;
    record.group = std::move(group);
    return Planned{std::move(record), context};
}

// Writes one stored file; gives its name.
Result<std::string> write_one(const kubeconfig::KubeconfigStore& store,
                              const kubeconfig::UsableContext& context, const std::string& base,
                              runtime::RandomSource& random) {
    // The YAML text is wiped on every path after it is made: when the UUID fails, and after the
    // write whether or not it succeeded.
    VELOR_TRY(auto text, kubeconfig::write_kubeconfig_yaml(context.kubeconfig));
    auto uuid = random.uuid_v4();
    if (!uuid.ok()) {
        kubeconfig::wipe(text);
        return std::move(uuid).error();
    }
    // A fresh UUID before the shared base keeps files of one import distinct, e.g.
    // "<uuid>-prod.yaml" for each item from prod.yaml.
    std::string name = *uuid + "-" + base;
    auto written = kubeconfig::write_stored_kubeconfig(store, name, text);
    kubeconfig::wipe(text);
    if (!written.ok())
        return std::move(written).error();
    return name;
}

// A failed delete is only logged, and the loop still tries the remaining files; the caller returns
// its original error.
void roll_back(const kubeconfig::KubeconfigStore& store, const std::vector<std::string>& files) {
    for (const auto& file : files) {
        auto deleted = kubeconfig::delete_stored_kubeconfig(store, file);
        if (!deleted.ok())
            log::warn(log_target, "could not roll back kubeconfig file",
                      {{"error", deleted.error().serialize_compact()}});
    }
}

// Steps under both locks: check and build, write the files, save the list (or roll back).
Result<std::vector<ClusterRecord>> import_locked(const kubeconfig::ImportSession& session,
                                                 const ClusterRegistry& registry,
                                                 const kubeconfig::KubeconfigStore& store,
                                                 const std::vector<ImportItem>& items,
                                                 runtime::RandomSource& random) {
    VELOR_TRY(auto list, load_cluster_list(registry));
    // New records start at first_new, so list[first_new + i] pairs with contexts[i] when the file
    // names are filled in.
    std::size_t first_new = list.size();
    std::vector<const kubeconfig::UsableContext*> contexts;
    for (const auto& item : items) {
        // Any failed item aborts the import before a single file is written.
        VELOR_TRY(auto planned, plan_item(session, list, item, random));
        list.push_back(std::move(planned.record));
        contexts.push_back(planned.context);
    }
    auto base = stored_file_base(session.source_path);
    std::vector<std::string> written;
    Status outcome;
    for (std::size_t i = 0; i < contexts.size() && outcome.ok(); ++i) {
        auto name = write_one(store, *contexts[i], base, random);
        if (!name.ok()) {
            outcome = std::move(name).error();
            break;
        }
        list[first_new + i].kubeconfig_file = *name;
        written.push_back(std::move(*name));
    }
    // The list is saved only when every file was written; a failed write or save removes exactly
    // the files in written.
    if (outcome.ok())
        outcome = save_cluster_list(registry, list);
    if (!outcome.ok()) {
        roll_back(store, written);
        return std::move(outcome).error();
    }
    // Only the new records are returned, in item order, with their file names set.
    return std::vector<ClusterRecord>(list.begin() + static_cast<std::ptrdiff_t>(first_new),
                                      list.end());
}

} // namespace

// Every member is read even after a failure, but only the first failure is returned; the cast
// below assumes environment_words lists names in the order of Environment's values.
common::Outcome<ImportItem> read_import_item(const nlohmann::json& value) {
    ImportItem item;
    FieldReader in(value, "ImportItem");
    std::size_t environment = 0;
    in.text("context", item.context);
    in.text("name", item.name);
    in.word("environment", environment_words, environment);
    in.optional_text("color", item.color);
    in.optional_text("defaultNamespace", item.default_namespace);
    in.optional_boolean("confirmChanges", item.confirm_changes);
    in.optional_boolean("readOnly", item.read_only);
    in.optional_text("group", item.group);
    if (!in.ok())
        return common::Failure{*in.failure()};
    item.environment = static_cast<Environment>(environment);
    return item;
}

// Each scalar outside ASCII letters, digits, '-', '.' and '_' becomes '-', e.g. the stem "My
// Config" cleans to "My-Config"; an invalid UTF-8 stem leaves cleaned empty, which ends as
// "kubeconfig.yaml".
std::string stored_file_base(const std::optional<fs::path>& source_path) {
    if (!source_path)
        return "pasted-kubeconfig.yaml";
    std::string stem = source_path->stem().string();
    std::string cleaned;
    if (common::is_valid_utf8(stem)) {
        auto scalars = common::to_scalars(stem);
        // The cut happens before cleaning, and each kept or replaced scalar becomes one byte, so
        // the cleaned stem has at most 70 bytes; "é" becomes "-".
        if (scalars.size() > stem_max_scalars)
            scalars.resize(stem_max_scalars);
        for (char32_t c : scalars) {
            bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                        (c >= U'0' && c <= U'9') || c == U'-' || c == U'.' || c == U'_';
            cleaned += keep ? static_cast<char>(c) : '-';
        }
    }
    std::string base(trim_dots_and_dashes(cleaned));
    if (base.empty())
        base = "kubeconfig";
    return base + ".yaml";
}

Result<std::vector<ClusterRecord>>
import_clusters(kubeconfig::ImportSessions& sessions, const ClusterRegistry& registry,
                const kubeconfig::KubeconfigStore& store, const PreferencesStore& prefs,
                std::string_view session_id, const std::vector<ImportItem>& items) {
    std::vector<ClusterRecord> imported;
    {
        // The session lock is held from lookup to erase, so the session cannot be consumed twice;
        // the registry lock is always taken inside it, never the other way round.
        std::lock_guard sessions_lock(sessions.lock());
        VELOR_TRY(auto* session, kubeconfig::find_import_session(sessions, session_id));
        // Checked after the lookup, so an unknown session is reported before an empty choice.
        if (items.empty())
            return AppError::make(ErrorCode::invalid_input, "Choose at least one context.");
        {
            std::lock_guard registry_lock(registry.lock());
            VELOR_TRY(imported, import_locked(*session, registry, store, items, sessions.random()));
        }
        // Reached only after import_locked succeeded; on any failure the early return keeps the
        // session for another try.
        sessions.table().erase(sessions.table().find(session_id));
    }
    // The records are already saved when this runs, so a failure here returns an error for an
    // import that did take place.
    for (auto& record : imported) {
        VELOR_TRY(record, apply_custom_environment(registry, prefs, std::move(record)));
    }
    return imported;
}

} // namespace velor::clusters
