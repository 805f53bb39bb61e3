/*
 * Keeps the registered reload and exit steps in two lists and runs them sorted by the enum value
 * of their step. Registering and running both copy the list under the mutex; a run then sorts its
 * copy and calls each step without the lock. session_hooks makes the single instance that the App
 * manages.
 */
#include "session_hooks.hpp"

#include <algorithm>

#include "lib.hpp"

namespace velor {

template <class Step, class Fn>
std::vector<SessionHooks::Entry<Step, Fn>>
SessionHooks::ordered(std::vector<Entry<Step, Fn>> entries) {
    // stable_sort keeps registration order within one step: steps added as terminals A,
    // live_lists, terminals B run as live_lists, then A, then B.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.step < b.step; });
    return entries;
}

void SessionHooks::on_reload(Reload step, ReloadFn fn) {
    std::lock_guard lock(mutex_);
    reload_.push_back({step, std::move(fn)});
}

void SessionHooks::on_exit(Exit step, ExitFn fn) {
    std::lock_guard lock(mutex_);
    exit_.push_back({step, std::move(fn)});
}

void SessionHooks::run_reload() const {
    std::vector<Entry<Reload, ReloadFn>> steps;
    {
        std::lock_guard lock(mutex_);
        // The copy lets a step call on_reload or on_exit itself without deadlocking on the
        // non-recursive mutex.
        steps = reload_;
    }
    for (const auto& entry : ordered(std::move(steps)))
        entry.fn();
}

void SessionHooks::run_exit(std::chrono::steady_clock::time_point deadline) const {
    std::vector<Entry<Exit, ExitFn>> steps;
    {
        std::lock_guard lock(mutex_);
        steps = exit_;
    }
    for (const auto& entry : ordered(std::move(steps)))
        entry.fn(deadline);
}

SessionHooks& session_hooks(App& app) {
    if (auto hooks = app.state<SessionHooks>())
        return *hooks;
    app.manage(std::make_shared<SessionHooks>());
    return *app.state<SessionHooks>();
}

void reset_sessions_on_reload(App& app) {
    session_hooks(app).run_reload();
}

void end_sessions_on_exit(App& app, std::chrono::milliseconds bound) {
    // The deadline is computed once, so every exit step shares it and later steps get only the
    // time earlier ones left over.
    session_hooks(app).run_exit(std::chrono::steady_clock::now() + bound);
}

} // namespace velor
