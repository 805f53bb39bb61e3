/*
 * Removes a cluster in three stages: its node-shell pods through the access hooks, then its record
 * and stored kubeconfig under the registry lock, then each forget hook over the other states.
 * Every hook is optional. run_step skips empty hooks and, for those that return a Status, logs a
 * failure rather than returning it. disconnect_cluster checks that the cluster is registered and
 * then runs only the runtime and log-store forget steps.
 */
#include "clusters/removal.hpp"

#include <mutex>

#include "clusters/registry.hpp"
#include "kubeconfig/store.hpp"
#include "logging.hpp"

namespace velor::clusters {

namespace {

constexpr std::string_view log_target = "velor_lib::commands::clusters";

// Step 2, under the registry lock: the shortened list saved, then the stored file deleted.
Removal remove_record(const ClusterRegistry& registry, const kubeconfig::KubeconfigStore& store,
                      const std::string& id) {
    std::lock_guard lock(registry.lock());
    // If the load fails nothing changes and removed stays empty, so remove_cluster skips the
    // forget steps.
    auto list = load_cluster_list(registry);
    if (!list.ok())
        return {std::nullopt, std::move(list).error()};
    auto index = find_cluster_index(*list, id);
    if (!index)
        return {std::nullopt, cluster_not_found(id)};
    // The record is moved out before erase, which would otherwise destroy it.
    auto removed = std::move((*list)[*index]);
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(*index));
    // The stored file is deleted only after the shortened list is saved, so a failed save leaves
    // both the list and the file as they were.
    if (auto saved = save_cluster_list(registry, *list); !saved.ok())
        return {std::nullopt, std::move(saved)};
    auto deleted = kubeconfig::delete_stored_kubeconfig(store, removed.kubeconfig_file);
    // removed is set even when the deletion fails, so the forget steps still run and the deletion
    // error becomes the outcome.
    return {std::move(removed), std::move(deleted)};
}

void warn_if_failed(const Status& status, std::string_view message) {
    if (!status.ok())
        log::warn(log_target, message, {{"error", status.error().serialize_compact()}});
}

// The hook's return type picks the branch at compile time. A void hook is simply called; any other
// result goes to warn_if_failed with the warning as its message.
template <class Hook, class State>
void run_step(const Hook& hook, State& state, const std::string& id, std::string_view warning) {
    if (!hook)
        return;
    if constexpr (std::is_void_v<decltype(hook(state, id))>)
        hook(state, id);
    else
        warn_if_failed(hook(state, id), warning);
}

void forget_everything(const ForgetHooks& forget, RemovalStates& states, const std::string& id) {
    // A failed step is only logged, and the remaining steps still run.
    run_step(forget.forget_cluster, states.runtime, id, {});
    run_step(forget.forget_log_state, states.log_stores, id, {});
    run_step(forget.forget_accepted, states.health, id,
             "accepted findings of the removed cluster not cleared");
    run_step(forget.forget_trend_cache, states.health, id, {});
    run_step(forget.forget_trend_file, states.health, id,
             "health trend of the removed cluster not deleted");
    run_step(forget.clear_store_settings, states.store_settings, id,
             "store settings of the removed cluster not cleared");
    run_step(forget.forget_saved_forwards, states.forwards, id,
             "port forwards of the removed cluster not cleared");
    run_step(forget.forget_scale_memory, states.memory, id,
             "remembered replicas of the removed cluster not cleared");
}

} // namespace

boost::asio::awaitable<void> remove_node_shells(const ClusterHooks& hooks,
                                                ClusterAccessStates states, const std::string& id) {
    // Without take_node_shells there is no cluster access, and nothing is taken or removed.
    if (!hooks.access.take_node_shells)
        co_return;
    auto pods = hooks.access.take_node_shells(states.runtime, id);
    // The pods are already out of the runtime's table here. When remove_node_shell_pods is
    // missing, they are not deleted.
    if (pods.empty() || !hooks.access.remove_node_shell_pods)
        co_return;
    co_await hooks.access.remove_node_shell_pods(std::move(pods), states);
}

// states holds references and id is taken by value, so the coroutine keeps its own copy of id, but
// the referenced states must outlive it.
boost::asio::awaitable<Removal> remove_cluster(const ClusterHooks& hooks, RemovalStates states,
                                               std::string id) {
    // This runs before remove_record, while the cluster is still in the list.
    co_await remove_node_shells(hooks, {states.runtime, states.registry, states.store}, id);
    auto removal = remove_record(states.registry, states.store, id);
    // An empty removed means the cluster was not found or the load or save failed. The forget
    // steps are then skipped and the outcome carries the error.
    if (!removal.removed)
        co_return removal;
    forget_everything(hooks.forget, states, id);
    log::info(log_target, "cluster removed");
    co_return removal;
}

Status disconnect_cluster(const ClusterHooks& hooks, const ClusterRegistry& registry,
                          kube::ClusterRuntime& runtime, logstore::LogStores& log_stores,
                          const std::string& id) {
    // This only checks that the cluster exists: not_found and load errors return before any state
    // is dropped.
    VELOR_TRY(auto record, get_cluster(registry, id));
    (void)record;
    run_step(hooks.forget.forget_cluster, runtime, id, {});
    run_step(hooks.forget.forget_log_state, log_stores, id, {});
    log::info(log_target, "cluster disconnected");
    return ok_status();
}

} // namespace velor::clusters
