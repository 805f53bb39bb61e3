/*
 * Replaces the stored kubeconfig of a registered cluster with a context chosen in an import
 * session, then updates the record's context and server and saves the list. check_reimport runs
 * the same lookups without changing anything. reimport_cluster holds the sessions mutex for the
 * whole call and the registry mutex around the file change and the save, and it erases the session
 * only after success. replace_locked keeps the old file content in memory so that a failed save
 * can put it back.
 */
#include "clusters/reimport.hpp"

#include <mutex>

#include "logging.hpp"

namespace velor::clusters {

namespace {

constexpr std::string_view log_target = "velor_lib::clusters::registry";

// Step 6: the file replaced, the record changed and the list saved; the old content restored
// when the save fails.
Result<ClusterRecord> replace_locked(const ClusterRegistry& registry,
                                     const kubeconfig::KubeconfigStore& store,
                                     std::vector<ClusterRecord>& list, std::size_t index,
                                     const kubeconfig::UsableContext& context) {
    // The file name is copied because list entries are changed below.
    const std::string file = list[index].kubeconfig_file;
    std::optional<std::string> previous;
    auto read = kubeconfig::read_stored_kubeconfig(store, file);
    // A missing file counts as no previous content, while any other read error stops before
    // anything is written.
    if (read.ok())
        previous = std::move(*read);
    else if (read.error().code() != ErrorCode::not_found)
        return std::move(read).error();
    auto text = kubeconfig::write_kubeconfig_yaml(context.kubeconfig);
    if (!text.ok())
        return std::move(text).error();
    auto written = kubeconfig::write_stored_kubeconfig(store, file, *text);
    // The serialized text is wiped whether or not the write succeeded.
    kubeconfig::wipe(*text);
    if (!written.ok())
        return std::move(written).error();
    list[index].context = context.summary.name;
    list[index].server = context.summary.server;
    // The save also renumbers the list's orders, so the returned record carries its saved order.
    auto saved = save_cluster_list(registry, list);
    if (!saved.ok()) {
        // Without previous content the new file stays in place. Only the save error is returned; a
        // failed restore is merely logged.
        if (previous) {
            auto restored = kubeconfig::write_stored_kubeconfig(store, file, *previous);
            if (!restored.ok())
                log::warn(log_target, "could not restore the previous kubeconfig",
                          {{"error", restored.error().serialize_compact()}});
            kubeconfig::wipe(*previous);
        }
        return std::move(saved).error();
    }
    if (previous)
        kubeconfig::wipe(*previous);
    return list[index];
}

} // namespace

Status check_reimport(kubeconfig::ImportSessions& sessions, const ClusterRegistry& registry,
                      std::string_view id, std::string_view session_id, std::string_view context) {
    {
        std::lock_guard lock(sessions.lock());
        // The session lock is released before get_cluster takes the registry lock, so
        // check_reimport never holds both at once.
        VELOR_TRY(auto* session, kubeconfig::find_import_session(sessions, session_id));
        VELOR_CHECK(kubeconfig::find_session_context(*session, context));
    }
    VELOR_CHECK(get_cluster(registry, id));
    return ok_status();
}

Result<UpdatedCluster> reimport_cluster(kubeconfig::ImportSessions& sessions,
                                        const ClusterRegistry& registry,
                                        const kubeconfig::KubeconfigStore& store,
                                        std::string_view id, std::string_view session_id,
                                        std::string_view context) {
    // The lock is held until return, so the session pointer stays valid and the session is still
    // in the table when it is erased below.
    std::lock_guard sessions_lock(sessions.lock());
    VELOR_TRY(auto* session, kubeconfig::find_import_session(sessions, session_id));
    VELOR_TRY(const auto* usable, kubeconfig::find_session_context(*session, context));
    UpdatedCluster out;
    {
        // The lock order is sessions first, then registry.
        std::lock_guard registry_lock(registry.lock());
        VELOR_TRY(auto list, load_cluster_list(registry));
        auto index = find_cluster_index(list, id);
        if (!index)
            return cluster_not_found(id);
        // The record is copied before any change, so the caller gets both versions.
        out.before = list[*index];
        VELOR_TRY(out.after, replace_locked(registry, store, list, *index, *usable));
    }
    // This is reached only on success; on any error above, the session stays in the table.
    sessions.table().erase(sessions.table().find(session_id));
    return out;
}

} // namespace velor::clusters
