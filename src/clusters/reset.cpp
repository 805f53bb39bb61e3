/*
 * Registers two steps with the account reset hooks: one deletes the whole kubeconfig folder, and
 * the other deletes clusters.json and tells the runtime to forget each cluster it listed. Both
 * hooks hold only a weak reference to App and succeed without doing anything when App or the state
 * they need is gone. File deletions happen under the registry mutex, and the runtime is told
 * afterwards, outside it.
 */
#include "clusters/reset.hpp"

#include <filesystem>
#include <mutex>

#include "account/state.hpp"
#include "clusters/hooks.hpp"
#include "clusters/registry.hpp"
#include "kube/runtime.hpp"
#include "kubeconfig/store.hpp"
#include "lib.hpp"

namespace velor::clusters {

namespace fs = std::filesystem;

namespace {

Status removal_failed(const fs::path& path, const std::error_code& ec) {
    return from_io_error(path.string() + ": " + io_error_text(ec));
}

// Every file of the kubeconfig folder, left-over temporary files included.
Status remove_stored_kubeconfigs(const ClusterRegistry& registry,
                                 const kubeconfig::KubeconfigStore& store) {
    // The lock is held so that no load-change-save cycle writes or deletes a stored kubeconfig
    // while the folder is being removed.
    std::lock_guard lock(registry.lock());
    std::error_code ec;
    fs::remove_all(store.folder(), ec);
    // A missing folder counts as already removed.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return removal_failed(store.folder(), ec);
    return ok_status();
}

// clusters.json, then the live state of every cluster it listed.
Status remove_cluster_list(App& app, const ClusterRegistry& registry) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(registry.lock());
        // A damaged list still goes; its clusters then have no live state to name.
        if (auto list = load_cluster_list(registry); list.ok())
            for (const auto& record : *list)
                ids.push_back(record.id);
        // The ids are collected before the file is removed, because afterwards there is nothing to
        // read.
        std::error_code ec;
        fs::remove(registry.file(), ec);
        // As with the folder, a missing file is not an error, and the forget steps then run with
        // whatever ids were read.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return removal_failed(registry.file(), ec);
    }
    // This runs outside the registry lock. Without a runtime or a forget hook, the ids are dropped
    // unused.
    auto runtime = app.state<kube::ClusterRuntime>();
    const auto& forget = cluster_hooks(app).forget.forget_cluster;
    if (runtime && forget)
        for (const auto& id : ids)
            forget(*runtime, id);
    return ok_status();
}

} // namespace

void add_cluster_reset_hooks(account::ResetHooks& hooks, const std::shared_ptr<App>& app) {
    // The lambdas keep only a weak_ptr, so they never extend App's life, and a failed lock makes
    // the step succeed with nothing to do.
    std::weak_ptr<App> weak = app;
    hooks.add("the stored kubeconfigs", [weak]() -> Status {
        auto alive = weak.lock();
        if (!alive)
            return ok_status();
        auto registry = alive->state<ClusterRegistry>();
        auto store = alive->state<kubeconfig::KubeconfigStore>();
        if (!registry || !store)
            return ok_status();
        return remove_stored_kubeconfigs(*registry, *store);
    });
    hooks.add("the cluster list", [weak]() -> Status {
        auto alive = weak.lock();
        if (!alive)
            return ok_status();
        auto registry = alive->state<ClusterRegistry>();
        return registry ? remove_cluster_list(*alive, *registry) : ok_status();
    });
}

} // namespace velor::clusters
