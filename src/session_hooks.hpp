// The hook points that end what pages started: on every page load start (a reload of the
// front end leaves channels that lead nowhere) and when the program exits. Each subsystem that
// keeps sessions for the page (live lists, diagnostics, exec sessions, node shells, port
// forwards, terminals, chats, Argo CD lists) adds the clean-up of its table here when it sets
// up; the steps run in the fixed order below, whatever the order of registration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velor {

class App;

class SessionHooks {
public:
    // The reload steps, in the order they run.
    enum class Reload : std::uint8_t {
        live_lists,                // live lists, resource windows, pod log streams
        diagnostics_subscriptions, // diagnostics subscriber tasks
        diagnostics_engines,       // diagnostics engine tasks and their channels
        shell_sessions,            // exec sessions and interactive node shells
        node_shells,               // node-shell pods, removed in the background
        port_forwards,             // running port forwards (the saved list stays)
        terminals,                 // local terminals
        chats,                     // assistant chats
        argocd_live_lists,         // live Argo CD application lists
        log_store_forwards,        // private port forwards to in-cluster log stores
    };
    // The exit steps, in the order they run; each gets the time by which it must be done.
    enum class Exit : std::uint8_t {
        terminals,
        chats,
        node_shell_pods, // removes the pods of open node shells
        log_store_forwards,
    };
    using ReloadFn = std::function<void()>;
    using ExitFn = std::function<void(std::chrono::steady_clock::time_point deadline)>;

    void on_reload(Reload step, ReloadFn fn);
    void on_exit(Exit step, ExitFn fn);

    // Runs every reload step. Steps of one kind run in the order they were added.
    void run_reload() const;
    // Runs every exit step with the shared deadline.
    void run_exit(std::chrono::steady_clock::time_point deadline) const;

private:
    template <class Step, class Fn> struct Entry {
        Step step;
        Fn fn;
    };
    template <class Step, class Fn>
    static std::vector<Entry<Step, Fn>> ordered(std::vector<Entry<Step, Fn>> entries);

    mutable std::mutex mutex_; // held while copying, never while a step runs
    std::vector<Entry<Reload, ReloadFn>> reload_;
    std::vector<Entry<Exit, ExitFn>> exit_;
};

// The application's hooks (created and registered on first use).
SessionHooks& session_hooks(App& app);

// The page-load hook: a page started loading, so what the old page had open ends.
void reset_sessions_on_reload(App& app);

// The exit handler: ends terminals and chats and removes node-shell pods, all by `bound`.
void end_sessions_on_exit(App& app, std::chrono::milliseconds bound);

} // namespace velor
