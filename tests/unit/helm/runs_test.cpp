// Helm runs that outlive their caller, through the dispatcher with the fake helm: the
// program's exit and an abandoned run end Helm's whole process group and remove the work
// folder, slow runs leave the blocking pool to everything else, and Helm searches the login
// shell's PATH for the exec credential plugins it starts.
#include "unit/helm/helm_fixture.hpp"

#include <signal.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "kube/helm_cli.hpp"
#include "runtime/task.hpp"
#include "session_hooks.hpp"

namespace velor::helm_test {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> run_and_forget(const kube::HelmCli& cli,
                                            boost::asio::thread_pool& pool, kube::HelmRun run) {
    (void)co_await kube::run_helm(cli, pool, std::move(run));
}

class HelmRuns : public HelmCommands {
protected:
    Json uninstall_args() { return {{"id", id_}, {"namespace", ns_}, {"name", "web"}}; }
    kube::HelmCli& cli() { return *harness_.app().state<kube::HelmCli>(); }
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return done();
    }
    // The pid of the child the fake helm of run `n` left running, once it is recorded.
    pid_t child_of(int n) {
        pid_t pid = 0;
        eventually([&] {
            auto text = helm_->file(n, "child");
            pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
            return pid > 0;
        });
        return pid;
    }
    static bool alive(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        return std::getline(in, line) && line.find(") Z ") == std::string::npos;
    }
    bool work_folders_gone() {
        std::error_code ec;
        return !fs::exists(cli().work_root(), ec) || fs::is_empty(cli().work_root(), ec);
    }
    std::future<CallResult> call_later(std::string name, Json args) {
        return std::async(std::launch::async, [this, name, args] {
            return harness_.call(name, args, std::chrono::seconds(60));
        });
    }
};

TEST_F(HelmRuns, ExitKillsEveryRunningHelmGroupAndRemovesItsFolder) {
    plant_web();
    helm_->hang_with_child();
    auto pending = call_later("helm_uninstall", uninstall_args());
    const pid_t child = child_of(1);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(alive(child));
    ASSERT_FALSE(work_folders_gone());

    const auto started = std::chrono::steady_clock::now();
    end_sessions_on_exit(harness_.app(), 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(eventually([&] { return !alive(child); }));
    EXPECT_TRUE(work_folders_gone());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get().kind, CallResult::Kind::failed);
    EXPECT_EQ(cli().processes().size(), 0u);
}

TEST_F(HelmRuns, AnAbandonedRunKillsItsGroupAndRemovesItsFolder) {
    helm_->hang_with_child();
    auto& runtime = harness_.runtime();
    kube::HelmRun run;
    run.args = {"repo", "update"};
    run.kubeconfig = "apiVersion: v1\n";
    auto task = runtime::Task::spawn(runtime.executor(), [&cli = cli(), &runtime, run] {
        return run_and_forget(cli, runtime.blocking_pool(), run);
    });
    const pid_t child = child_of(1);
    ASSERT_GT(child, 0);
    ASSERT_EQ(cli().processes().size(), 1u);
    task.abort();
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_FALSE(alive(child));
    EXPECT_TRUE(work_folders_gone());
    EXPECT_EQ(cli().processes().size(), 0u);
}

// Eight slow runs (as many as the pool has threads) and a quick blocking step still runs.
TEST_F(HelmRuns, SlowRunsHoldNoThreadOfTheBlockingPool) {
    plant_web();
    helm_->hang();
    std::vector<std::future<CallResult>> pending;
    for (int i = 0; i < 8; ++i)
        pending.push_back(call_later("helm_uninstall", uninstall_args()));
    ASSERT_TRUE(eventually([&] { return cli().processes().size() == 8; }));
    auto listed = harness_.call("helm_repo_list", Json::object(), 5s);
    EXPECT_EQ(listed.kind, CallResult::Kind::resolved) << listed.text;
    end_sessions_on_exit(harness_.app(), 5s);
    for (auto& call : pending)
        EXPECT_EQ(call.wait_for(10s), std::future_status::ready);
}

TEST_F(HelmRuns, HelmSearchesTheLoginShellsPathForPlugins) {
    // The login shell as a desktop start finds it: its PATH has a folder the program lacks.
    const auto shell = harness_.root() / "login-shell";
    write_text(shell, "#!/bin/sh\nprintf '%s' '/opt/login-only/bin:/usr/bin'\n");
    fs::permissions(shell, fs::perms::owner_all);
    ::setenv("SHELL", shell.c_str(), 1);
    plant_web();
    helm_->answer("release \"web\" uninstalled\n");
    ok("helm_uninstall", uninstall_args());
    const auto path = helm_->env(1, "PATH");
    EXPECT_NE(path.find("/opt/login-only/bin"), std::string::npos) << path;
    const char* own = std::getenv("PATH");
    EXPECT_EQ(path.rfind(own ? own : "", 0), 0u) << "the program's own PATH comes first";
}

} // namespace
} // namespace velor::helm_test
