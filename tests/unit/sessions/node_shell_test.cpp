// Node shells through the dispatcher against the simulator: the privileged pod and its
// manifest, the wait for its container, the shell inside it, a pod that never starts, and the
// pod's removal on stop, page reload and program exit.
#include <algorithm>
#include <thread>

#include "account.hpp"
#include "kube/node_shell.hpp"
#include "kube/runtime.hpp"
#include "platform/secret_store.hpp"
#include "runtime/clock.hpp"
#include "session_hooks.hpp"
#include "unit/sessions/sessions_fixture.hpp"

namespace velor::kube::testing {
namespace {

// The fixture has no namespace of its own, because node shell pods go into kube-system. The sim's
// request log is how tests see what reached the API.
class NodeShellCommands : public SessionCommands {
protected:
    Json start_args(const std::string& node, Json confirmation = "yes") {
        // Columns and rows of 0 are sent here. The registry prefix comes first in the image the
        // pod runs.
        return {{"id", id_},
                {"node", node},
                {"registryPrefix", "registry.example.com/dockerhub"},
                {"cols", 0},
                {"rows", 0},
                {"confirmation", confirmation},
                {"onEvent", channel_arg}};
    }
    // The API requests of one method whose path names the pod.
    std::vector<Json> requests_for(const std::string& method, const std::string& pod) {
        std::vector<Json> out;
        // The pod is matched anywhere in the path, so passing "node-shell-" finds the request for
        // any node shell pod.
        for (const auto& request : sim().requests())
            if (request["method"] == method &&
                request["path"].get<std::string>().find(pod) != std::string::npos)
                out.push_back(request);
        return out;
    }
    bool deleted(const std::string& pod) {
        // Pod removal can happen in the background, so the check polls for a DELETE.
        return eventually([&] { return !requests_for("DELETE", pod).empty(); });
    }
    ClusterRuntime& runtime() { return *harness_.app().state<ClusterRuntime>(); }
};

TEST_F(NodeShellCommands, OpensARootShellInAPrivilegedPodAndRemovesItOnStop) {
    auto info = ok("node_shell_start", start_args("node-1"));
    const std::string pod = info["pod"];
    EXPECT_EQ(pod.rfind("node-shell-", 0), 0u);
    // The name has a fixed length of 47, with "node-shell-" at the start.
    EXPECT_EQ(pod.size(), 47u);
    EXPECT_EQ(info["namespace"], "kube-system");
    // The image is the given registry prefix followed by one fixed image, pinned by its digest.
    EXPECT_EQ(info["image"], "registry.example.com/dockerhub/alpine:3.24.2@sha256:"
                             "294b683cb724975bec92580e1e685676bd4b50bda910ddb8c51d4cabeaec77e6");

    Json manifest;
    // The manifest is taken from the POST that created the pod, read back from the simulator's
    // request log.
    for (const auto& request : sim().requests())
        if (request["method"] == "POST" && request["path"] == "/api/v1/namespaces/kube-system/pods")
            manifest = Json::parse(request["body"].get<std::string>());
    ASSERT_EQ(manifest["metadata"]["name"], pod);
    EXPECT_EQ(manifest["metadata"]["labels"]["app.kubernetes.io/managed-by"], "velor");
    EXPECT_EQ(manifest["metadata"]["labels"]["velor.dev/node-shell"],
              node_shell_label_value("node-1"));
    const auto& spec = manifest["spec"];
    EXPECT_EQ(spec["nodeName"], "node-1");
    // The pod shares the node's PID, IPC and network namespaces.
    EXPECT_TRUE(spec["hostPID"] && spec["hostIPC"] && spec["hostNetwork"]);
    // A toleration with operator Exists and no key tolerates every taint, so the pod can land on
    // any node.
    EXPECT_EQ(spec["tolerations"], Json::parse(R"([{"operator":"Exists"}])"));
    // The container only sleeps, and the shell reaches it by exec.
    EXPECT_EQ(spec["containers"][0]["command"], Json::parse(R"(["sleep","14400"])"));
    EXPECT_EQ(spec["containers"][0]["securityContext"]["privileged"], true);

    // The shell inside: nsenter into the node, a login bash.
    ASSERT_TRUE(output_contains("root@" + pod + ":/# ")) << output();
    const auto session = info["session"].get<std::uint32_t>();
    ok("exec_input", {{"session", session}, {"data", "echo on-the-node\r"}});
    ASSERT_TRUE(output_contains("on-the-node\r\non-the-node"));

    EXPECT_EQ(ok("node_shell_stop", {{"session", session}}), nullptr);
    EXPECT_TRUE(deleted(pod));
    // A grace period of 0 asks for the pod's removal at once.
    EXPECT_EQ(requests_for("DELETE", pod)[0]["body"], R"({"gracePeriodSeconds":0})");
    // A second stop finds nothing left and still answers null.
    EXPECT_EQ(ok("node_shell_stop", {{"session", session}}), nullptr); // a second stop
    EXPECT_EQ(runtime().node_shells().size(), 0u);
}

TEST_F(NodeShellCommands, RefusesWithoutConfirmationOrWithABadRegistry) {
    EXPECT_EQ(failed("node_shell_start", start_args("node-1", nullptr))["message"],
              "A node shell needs confirmation.");
    // Confirmation that is only whitespace counts as none, the same as null.
    EXPECT_EQ(failed("node_shell_start", start_args("node-1", "   "))["message"],
              "A node shell needs confirmation.");
    auto args = start_args("node-1");
    args["registryPrefix"] = "registry.example.com/Upper";
    auto bad = failed("node_shell_start", args);
    EXPECT_EQ(bad["message"], "This is not a valid registry address.");
    // An uppercase letter in the path of the registry prefix is refused with this detail.
    EXPECT_EQ(bad["detail"], "the path after the host must be lowercase");
    EXPECT_EQ(runtime().shells().ids().size(), 0u);
}

TEST_F(NodeShellCommands, APodThatNeverRunsTimesOutAndIsRemoved) {
    // held-node keeps its pods from running, and the wait limit of 500 ms makes the timeout come
    // quickly.
    sim().admin("POST", "/options", {{"holdNodes", {"held-node"}}});
    runtime().node_shells().set_wait_limit(std::chrono::milliseconds(500));
    auto error = failed("node_shell_start", start_args("held-node"));
    // The hold is lifted straight after the start returns, so later starts on the simulator are
    // not held.
    sim().admin("POST", "/options", {{"holdNodes", Json::array()}});
    EXPECT_EQ(error["code"], "connection");
    EXPECT_EQ(error["message"], "The node shell pod did not start.");
    EXPECT_NE(error["hint"].get<std::string>().find("pull the image"), std::string::npos);
    // The pod's name never reached the test, so any node shell pod's removal is enough.
    EXPECT_TRUE(deleted("node-shell-"));
    EXPECT_EQ(runtime().node_shells().size(), 0u);
}

TEST_F(NodeShellCommands, ReloadAndExitRemoveThePods) {
    auto first = ok("node_shell_start", start_args("node-1"))["pod"].get<std::string>();
    reset_sessions_on_reload(harness_.app());
    EXPECT_EQ(runtime().node_shells().size(), 0u);
    // The runtime forgets the pod at once, while the DELETE is sent later and is therefore polled.
    EXPECT_TRUE(deleted(first)); // in the background

    auto second = ok("node_shell_start", start_args("node-1"))["pod"].get<std::string>();
    end_sessions_on_exit(harness_.app(), std::chrono::seconds(10));
    // Exit is given up to ten seconds and must finish the removal before it returns, so this check
    // does not poll.
    EXPECT_FALSE(requests_for("DELETE", second).empty()); // done before the exit returned

    // A re-import removes the pods with the old credentials, and ends the cluster's shells.
    auto third = ok("node_shell_start", start_args("node-1"));
    // The simulator's own kubeconfig is read back so the same cluster can be re-imported.
    std::ifstream in(sim().kubeconfig());
    std::stringstream text;
    text << in.rdbuf();
    auto session = ok("kubeconfig_inspect",
                      {{"source", {{"kind", "pasted"}, {"text", text.str()}}}})["sessionId"];
    ok("clusters_reimport", {{"id", id_}, {"sessionId", session}, {"context", "sim"}});
    // The re-import removes the pod before the cluster's credentials are swapped, and ends the
    // cluster's shells.
    EXPECT_FALSE(requests_for("DELETE", third["pod"].get<std::string>()).empty());
    EXPECT_TRUE(runtime().shells().ids().empty());
    EXPECT_EQ(runtime().node_shells().size(), 0u);

    auto fourth = ok("node_shell_start", start_args("node-1"))["pod"].get<std::string>();
    EXPECT_EQ(ok("clusters_remove", {{"id", id_}}), nullptr);
    // Removing the cluster also removes its node shell pod.
    EXPECT_FALSE(requests_for("DELETE", fourth).empty());
}

TEST_F(NodeShellCommands, TheInfoKeepsItsKeyOrder) {
    auto reply = call("node_shell_start", start_args("node-1"));
    ASSERT_EQ(reply.kind, CallResult::Kind::resolved) << reply.text;
    // These are the positions of the keys in the raw reply text, so this checks the order in which
    // they were written, not the parsed JSON.
    const auto keys = {reply.text.find("\"session\""), reply.text.find("\"pod\""),
                       reply.text.find("\"namespace\""), reply.text.find("\"image\"")};
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << reply.text;
    // npos would sort last and pass is_sorted, so this check makes every key required.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), std::string::npos), 0) << reply.text;
}

// Sign-out closes the gate before its hooks run: the pod goes with the client that made it.
TEST_F(NodeShellCommands, SignOutRemovesThePodThoughTheGateIsClosed) {
    auto pod = ok("node_shell_start", start_args("node-1"))["pod"].get<std::string>();
    // test::sign_out closes the gate first, and then sign_out_here runs the end hooks, which must
    // still reach the cluster.
    test::sign_out();
    sign_out_here();
    EXPECT_TRUE(deleted(pod));
    EXPECT_EQ(runtime().node_shells().size(), 0u);
    // left_behind counts pods whose removal has not yet succeeded.
    EXPECT_TRUE(eventually([&] { return runtime().node_shells().left_behind() == 0; }));
}

TEST_F(NodeShellCommands, APodThatCannotBeRemovedIsTriedAgainAtTheNextSignIn) {
    auto pod = ok("node_shell_start", start_args("node-1"))["pod"].get<std::string>();
    // The first DELETE of this pod fails with status 500, and the next one is let through.
    sim().fault({{"method", "DELETE"},
                 {"path", "/api/v1/namespaces/kube-system/pods/" + pod},
                 {"status", 500},
                 {"times", 1}});
    test::sign_out();
    sign_out_here();
    // The failed removal is kept for later rather than dropped.
    ASSERT_TRUE(eventually([&] { return runtime().node_shells().left_behind() == 1; }));
    EXPECT_EQ(requests_for("DELETE", pod).size(), 1u);

    sign_in_here();
    // The next sign-in tries the kept pod again, this time with success.
    EXPECT_TRUE(eventually([&] { return requests_for("DELETE", pod).size() == 2; }));
    EXPECT_TRUE(eventually([&] { return runtime().node_shells().left_behind() == 0; }));
    EXPECT_EQ(requests_for("DELETE", pod).back()["status"], 200);
}

TEST_F(NodeShellCommands, AStopThatCannotRemoveThePodKeepsItForTheNextReload) {
    auto info = ok("node_shell_start", start_args("node-1"));
    const std::string pod = info["pod"];
    sim().fault({{"method", "DELETE"},
                 {"path", "/api/v1/namespaces/kube-system/pods/" + pod},
                 {"status", 500},
                 {"times", 1}});
    // A stop whose DELETE fails gives a failed reply, and the pod is kept.
    EXPECT_EQ(call("node_shell_stop", {{"session", info["session"]}}).kind,
              CallResult::Kind::failed);
    EXPECT_EQ(runtime().node_shells().left_behind(), 1u);
    reset_sessions_on_reload(harness_.app());
    // The reload retries the removal that failed, which gives a second DELETE.
    EXPECT_TRUE(eventually([&] { return requests_for("DELETE", pod).size() == 2; }));
}

// A reload while the pod is being created ends the start; nothing is left behind.
TEST_F(NodeShellCommands, AReloadDuringTheStartLeavesNoPod) {
    // The pod's creation is held at the cluster for 1500 ms, once, so the reload lands while the
    // start is still waiting.
    sim().fault({{"method", "POST"},
                 {"path", "/api/v1/namespaces/kube-system/pods"},
                 {"delayMs", 1500},
                 {"times", 1}});
    std::thread reload([&] {
        // Once the creation has reached the cluster (and waits there).
        eventually([&] { return !requests_for("POST", "kube-system/pods").empty(); });
        reset_sessions_on_reload(harness_.app());
    });
    // The start runs on the test thread while the reload thread resets sessions partway through.
    auto error = failed("node_shell_start", start_args("node-1"));
    reload.join();
    EXPECT_EQ(error["message"], "The view that opened this shell is gone.");
    // The pod created after the reload is still removed.
    EXPECT_TRUE(deleted("node-shell-"));
    EXPECT_EQ(runtime().node_shells().size(), 0u);
    EXPECT_TRUE(runtime().shells().ids().empty());
}

// A session that runs out ends the shell and takes its pod, though the gate is closed by then.
class NodeShellExpiry : public ::testing::Test {
protected:
    runtime::ManualClock clock_; // outlives the harness's accounts
    // The harness's accounts read time from clock_, so the test can move the session past its end
    // without waiting.
    test::CommandHarness harness_{
        test::Bodies::built, [this](App& app, const AppFolders& folders) {
            app.manage(account::new_accounts(folders.velor_roaming(),
                                             std::make_shared<platform::MemorySecretStore>(),
                                             account::AccountOptions{&clock_}));
        }};
};

TEST_F(NodeShellExpiry, AnExpiredSessionRemovesThePod) {
    auto accounts = harness_.app().state<Accounts>();
    // The gate is process-wide, so the test is skipped when another harness has claimed it.
    if (account_cell() != accounts)
        GTEST_SKIP() << "the gate belongs to another harness of this process";
    ASSERT_TRUE(account::start_session(*accounts).ok());
    const auto id = import_sim_cluster(harness_, sim());
    const Json args{{"id", id},
                    {"node", "node-1"},
                    {"registryPrefix", "registry.example.com/dockerhub"},
                    {"cols", 0},
                    {"rows", 0},
                    {"confirmation", "yes"},
                    {"onEvent", "__CHANNEL__:3"}};
    const std::string pod =
        test::resolved_reply(harness_.call("node_shell_start", args), "node_shell_start")["pod"];
    // The clock moves one second past session_seconds, so the session has run out.
    clock_.advance(std::chrono::seconds(account::session_seconds + 1));
    // The next call that needs the session finds it over and runs the end hooks.
    EXPECT_EQ(test::failed_reply(harness_.call("node_shell_start", args))["message"],
              "Sign in to Velor first.");
    auto removed = [&] {
        for (const auto& request : sim().requests())
            if (request["method"] == "DELETE" &&
                request["path"] == "/api/v1/namespaces/kube-system/pods/" + pod &&
                request["status"] == 200)
                return true;
        return false;
    };
    // The removal may come after the failed call returns, so the log is polled every 10 ms for up
    // to 20 s, and only a DELETE answered with 200 counts.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!removed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(removed());
    EXPECT_EQ(harness_.app().state<ClusterRuntime>()->node_shells().size(), 0u);
}

} // namespace
} // namespace velor::kube::testing
