/*
 * Registers the reload, exit, session-start and cluster hooks that end shells, port forwards and
 * terminals and remove node-shell pods. Every hook captures the App only weakly. Pod removals run
 * as coroutines on the App's runtime, and one shared PodRemovals counter tracks them so that the
 * exit step can block until they end or the deadline passes. Pods that cannot be removed go back
 * to the node-shell table as left behind, for a later pass to retry.
 */
#include "session_setup.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account.hpp"
#include "clusters/registry.hpp"
#include "kube/helm_cli.hpp"
#include "kube/node_shell.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kube/saved_forwards.hpp"
#include "kubeconfig/store.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "platform/pty.hpp"
#include "session_hooks.hpp"

namespace velor {

namespace {

constexpr std::string_view log_target = "velor_lib::commands::node_shell";

// Node-shell pod removals under way in the background, so that the exit can wait for them.
class PodRemovals {
public:
    void started() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    void finished() {
        std::lock_guard lock(mutex_);
        // Each started() must be matched by exactly one finished(), or wait_until only returns at
        // its deadline.
        --running_;
        done_.notify_all();
    }
    void wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The predicate is checked first, so with nothing running this returns at once. At the
        // deadline it returns even if removals are still counted, and it reports nothing.
        done_.wait_until(lock, deadline, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
};

// Consumes the entries, moving each cluster, pod and client into the form remove_node_shell_pods
// takes.
std::vector<clusters::NodeShellPod> as_pods(std::vector<kube::NodeShellEntry> entries) {
    std::vector<clusters::NodeShellPod> pods;
    for (auto& entry : entries)
        pods.push_back({std::move(entry.cluster), std::move(entry.pod), std::move(entry.client)});
    return pods;
}

// Removes the pods in a task of the runtime; the removal is counted until it ends. Each pod is
// removed with the client it was created with, so a session that has just ended is no
// obstacle.
void remove_in_background(App& app, std::vector<clusters::NodeShellPod> pods,
                          const std::shared_ptr<PodRemovals>& removals) {
    auto runtime = app.state<kube::ClusterRuntime>();
    auto registry = app.state<clusters::ClusterRegistry>();
    auto store = app.state<kubeconfig::KubeconfigStore>();
    // Nothing is counted when there is nothing to remove or a state is missing, so the exit wait
    // is not held up.
    if (pods.empty() || !runtime || !registry || !store)
        return;
    // The removal is counted before the spawn, so an exit wait that starts right after already
    // sees it.
    removals->started();
    boost::asio::co_spawn(
        app.runtime().executor(),
        [pods = std::move(pods), runtime, registry, store,
         removals]() mutable -> boost::asio::awaitable<void> {
            co_await remove_node_shell_pods(std::move(pods), {*runtime, *registry, *store});
            removals->finished();
        },
        [removals](std::exception_ptr failure) {
            // On success the coroutine has already called finished(). Only an exception that
            // skipped that call lowers the count here, so each removal is counted down once.
            if (failure)
                removals->finished();
        });
}

boost::asio::awaitable<Status> remove_one_pod(const clusters::NodeShellPod& pod,
                                              clusters::ClusterAccessStates states) {
    // A pod that has its client is deleted through it. Otherwise a client is obtained for the
    // pod's cluster, and a failed connection becomes that pod's error.
    if (pod.client)
        co_return co_await kube::delete_node_shell_pod(*pod.client, pod.pod);
    auto connected = co_await kube::client_for_cluster(states.runtime, states.registry,
                                                       states.store, pod.cluster_id);
    if (!connected.ok())
        co_return connected.error();
    co_return co_await kube::delete_node_shell_pod(connected->client, pod.pod);
}

} // namespace

boost::asio::awaitable<void> remove_node_shell_pods(std::vector<clusters::NodeShellPod> pods,
                                                    clusters::ClusterAccessStates states) {
    // Pods are removed one at a time; a failure is logged and does not stop the rest.
    for (auto& pod : pods) {
        Status removed = co_await remove_one_pod(pod, states);
        if (removed.ok()) {
            log::info(log_target, "node shell pod removed", {{"pod", pod.pod}});
            continue;
        }
        log::warn(log_target, "node shell pod left behind",
                  {{"error", removed.error().serialize_compact()}, {"pod", pod.pod}});
        // Kept, so that the next reload, exit, removal or sign-in tries again.
        states.runtime.node_shells().leave_behind(
            {std::move(pod.cluster_id), std::move(pod.pod), std::move(pod.client)});
    }
}

void install_session_steps(const std::shared_ptr<App>& app) {
    auto& hooks = session_hooks(*app);
    // Steps hold only this weak pointer, so the hooks do not keep the App alive and do nothing
    // once it is gone.
    std::weak_ptr<App> weak = app;
    // One counter is shared by the reload, exit and session-start steps, so the exit also waits
    // for removals a reload started.
    auto removals = std::make_shared<PodRemovals>();
    // Wraps a step so that it runs only while the App is alive and has a ClusterRuntime.
    auto with_runtime = [weak](auto step) {
        return [weak, step] {
            if (auto alive = weak.lock())
                if (auto runtime = alive->state<kube::ClusterRuntime>())
                    step(*alive, *runtime);
        };
    };
    hooks.on_reload(SessionHooks::Reload::shell_sessions,
                    with_runtime([](App&, kube::ClusterRuntime& rt) { rt.shells().end_all(); }));
    hooks.on_reload(SessionHooks::Reload::node_shells,
                    with_runtime([removals](App& alive, kube::ClusterRuntime& rt) {
                        // The removal runs in the background; the reload step returns without
                        // waiting for it.
                        remove_in_background(alive, as_pods(rt.node_shells().take_all()), removals);
                    }));
    hooks.on_reload(
        SessionHooks::Reload::port_forwards,
        with_runtime([](App&, kube::ClusterRuntime& rt) { rt.port_forwards().end_all(); }));
    hooks.on_reload(SessionHooks::Reload::terminals,
                    with_runtime([](App&, kube::ClusterRuntime& rt) { rt.terminals().end_all(); }));
    // Ends the terminals, then waits until the shared deadline for their sessions, even when the
    // App is already gone.
    hooks.on_exit(SessionHooks::Exit::terminals,
                  [weak](std::chrono::steady_clock::time_point deadline) {
                      if (auto alive = weak.lock())
                          if (auto runtime = alive->state<kube::ClusterRuntime>())
                              runtime->terminals().end_all();
                      // Jobs that ignore SIGHUP get their SIGKILL before the program goes.
                      platform::wait_for_ended_sessions(deadline);
                  });
    hooks.on_exit(SessionHooks::Exit::node_shell_pods,
                  [weak, removals](std::chrono::steady_clock::time_point deadline) {
                      if (auto alive = weak.lock())
                          if (auto runtime = alive->state<kube::ClusterRuntime>())
                              remove_in_background(
                                  *alive, as_pods(runtime->node_shells().take_all()), removals);
                      // Waits for every counted removal, including ones a reload or session start
                      // began earlier, but no later than the deadline.
                      removals->wait_until(deadline);
                  });

    // Helm is not waited for: the release shows what the killed run had done.
    hooks.on_exit(SessionHooks::Exit::helm_runs, [weak](std::chrono::steady_clock::time_point) {
        if (auto alive = weak.lock())
            if (auto cli = alive->state<kube::HelmCli>())
                cli->processes().end_all();
    });
    if (auto accounts = app->state<Accounts>())
        accounts->session_start_hooks.add("node shell pods left behind", [weak, removals] {
            if (auto alive = weak.lock())
                if (auto runtime = alive->state<kube::ClusterRuntime>())
                    remove_in_background(*alive, as_pods(runtime->node_shells().take_left_behind()),
                                         removals);
        });

    auto& cluster = clusters::cluster_hooks(*app);
    // Gives cluster handling the same take and removal functions used here for a cluster's node
    // shells.
    cluster.access.take_node_shells = [](kube::ClusterRuntime& runtime, const std::string& id) {
        return as_pods(runtime.node_shells().take_cluster(id));
    };
    cluster.access.remove_node_shell_pods = remove_node_shell_pods;
    // Clearing a cluster's saved forwards is handed to SavedForwards::clear_cluster, and its
    // result is returned.
    cluster.forget.forget_saved_forwards = [](kube::SavedForwards& saved, const std::string& id) {
        return saved.clear_cluster(id);
    };
}

} // namespace velor
