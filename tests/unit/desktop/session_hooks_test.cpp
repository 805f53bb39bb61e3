/*
 * Checks SessionHooks, which keeps reload steps and exit steps in fixed enum slots and runs them
 * in slot order rather than registration order. It also checks the App helpers that keep one
 * SessionHooks as application state and run its steps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib.hpp"
#include "session_hooks.hpp"

namespace velor {
namespace {

// Slots run in the enum's fixed order, and steps sharing a slot run in registration order, so
// lists-a precedes lists-b.
TEST(SessionHooks, RunTheReloadStepsInTheirFixedOrder) {
    SessionHooks hooks;
    std::vector<std::string> ran;
    using R = SessionHooks::Reload;
    // Registered out of order, as subsystems set up in their own order.
    hooks.on_reload(R::argocd_live_lists, [&] { ran.push_back("argocd"); });
    hooks.on_reload(R::terminals, [&] { ran.push_back("terminals"); });
    hooks.on_reload(R::live_lists, [&] { ran.push_back("lists-a"); });
    hooks.on_reload(R::chats, [&] { ran.push_back("chats"); });
    hooks.on_reload(R::live_lists, [&] { ran.push_back("lists-b"); });
    hooks.on_reload(R::node_shells, [&] { ran.push_back("node-shells"); });
    hooks.run_reload();
    EXPECT_EQ(ran, (std::vector<std::string>{"lists-a", "lists-b", "node-shells", "terminals",
                                             "chats", "argocd"}));
    ran.clear();
    // Running does not clear the registrations, so all six steps run again.
    hooks.run_reload(); // every load start runs them again
    EXPECT_EQ(ran.size(), 6u);
}

// A step registered during a run does not join that run: the first run counts 1, and the second
// runs both steps for 3.
TEST(SessionHooks, AStepMayRegisterWhileTheHooksRun) {
    SessionHooks hooks;
    int runs = 0;
    hooks.on_reload(SessionHooks::Reload::live_lists, [&] {
        ++runs;
        hooks.on_reload(SessionHooks::Reload::chats, [&] { ++runs; });
    });
    hooks.run_reload(); // no lock is held while a step runs
    EXPECT_EQ(runs, 1);
    hooks.run_reload();
    EXPECT_EQ(runs, 3);
}

// Exit steps run in slot order, terminals, chats, then node_shell_pods, and each receives the same
// deadline given to run_exit.
TEST(SessionHooks, ExitStepsShareOneDeadline) {
    SessionHooks hooks;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> seen;
    hooks.on_exit(SessionHooks::Exit::node_shell_pods, [&](auto d) { seen.emplace_back(3, d); });
    hooks.on_exit(SessionHooks::Exit::terminals, [&](auto d) { seen.emplace_back(1, d); });
    hooks.on_exit(SessionHooks::Exit::chats, [&](auto d) { seen.emplace_back(2, d); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    hooks.run_exit(deadline);
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].first, i + 1);
        EXPECT_EQ(seen[i].second, deadline);
    }
}

// session_hooks returns the SessionHooks held in the App's state, so steps registered through it
// are the ones reset_sessions_on_reload and end_sessions_on_exit run. end_sessions_on_exit turns
// its duration into a deadline that is still in the future when the step runs.
TEST(SessionHooks, TheApplicationKeepsOneSetOfHooks) {
    runtime::Runtime runtime(1, 1);
    App app(runtime, nullptr);
    int runs = 0;
    session_hooks(app).on_reload(SessionHooks::Reload::terminals, [&] { ++runs; });
    EXPECT_EQ(&session_hooks(app), app.state<SessionHooks>().get());
    reset_sessions_on_reload(app);
    EXPECT_EQ(runs, 1);
    bool exited = false;
    session_hooks(app).on_exit(SessionHooks::Exit::chats, [&](auto deadline) {
        exited = deadline > std::chrono::steady_clock::now();
    });
    end_sessions_on_exit(app, std::chrono::seconds(5));
    EXPECT_TRUE(exited);
}

} // namespace
} // namespace velor
