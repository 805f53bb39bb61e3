// Walks through the window's consoles, port forwards, Helm and Argo CD screens against the
// simulators, as a person would use them, with a picture of each step under build/e2e/.
#include <string>

#include "support/sim.hpp"
#include "walk_fixture.hpp"

namespace velor {
namespace {

using Json = nlohmann::json;

Json pod_with_ports(const std::string& ns, const std::string& name) {
    Json running = {{"running", {{"startedAt", "2026-01-01T00:00:00Z"}}}};
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", "shop"}}}}},
            {"spec",
             {{"nodeName", "node-1"},
              {"containers",
               {{{"name", "app"},
                 {"image", "shop:1.0"},
                 {"ports", {{{"containerPort", 8080}, {"name", "http"}}}}},
                {{"name", "sidecar"}, {"image", "proxy:2.0"}}}}}},
            {"status",
             {{"phase", "Running"},
              {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
              {"containerStatuses",
               {{{"name", "app"}, {"ready", true}, {"restartCount", 0}, {"state", running}},
                {{"name", "sidecar"}, {"ready", true}, {"restartCount", 0}, {"state", running}}}}}}};
}

class WindowTools : public test::WindowWalk {};

TEST_F(WindowTools, ShellsTerminalsAndAPortForwardInTheDock) {
    auto sim = test::Simulator::start();
    sim.seed(pod_with_ports("shop", "web-0"));
    // The pod's port 8080 leads to the simulator's own admin server, which answers HTTP.
    const std::string admin = sim.admin_url();
    const std::string admin_address = admin.substr(admin.find("//") + 2);
    sim.admin("POST", "/portforward",
              {{"namespace", "shop"}, {"pod", "web-0"}, {"port", 8080}, {"target", admin_address}});
    std::filesystem::copy_file(sim.kubeconfig(), home() / ".kube" / "config");

    const Json settings = {{"clusterName", "sim-prod"}, {"namespace", "shop"}, {"pod", "web-0"},
                           {"node", "node-1"}};
    const Json v = run_walk("walk_sessions.js", settings, "sessions");
    ASSERT_FALSE(v.is_null());

    // A shell in the pod: its output, its size following the tab, its exit and reconnect.
    EXPECT_EQ(v["execGuardShown"], true);
    EXPECT_EQ(v["execOutput"], "web-0");
    EXPECT_EQ(v["styledRows"], true) << "the terminal's own style rules did not apply";
    EXPECT_EQ(v["sizeAfterMaximise"], v["terminalSize"]);
    EXPECT_NE(v["sizeBeforeMaximise"], v["sizeAfterMaximise"]);
    EXPECT_EQ(v["utf8Echo"], "grüße ✓");
    EXPECT_EQ(v["detailAfterEscape"], true);
    EXPECT_EQ(v["exitState"], "Exited (code 3)");
    EXPECT_EQ(v["afterReconnect"], "Running");
    // A local terminal by the shortcut, which reaches the forward's local address.
    EXPECT_EQ(v["terminalCluster"], "sim-prod");
    EXPECT_EQ(v["forwardStatus"], "running");
    EXPECT_TRUE(v["forwardAddress"].get<std::string>().starts_with("http://127.0.0.1:"))
        << v["forwardAddress"];
    EXPECT_EQ(v["forwardAnswer"], "{\"items\":");
    EXPECT_EQ(v["stoppedStatus"], "stopped");
    EXPECT_EQ(v["resumedStatus"], "running");
    EXPECT_EQ(v["switchedTab"], true);
    // A node shell with its pod, namespace and image shown.
    EXPECT_EQ(v["nodeGuardShown"], true);
    EXPECT_NE(v["nodeNote"].get<std::string>().find("in kube-system"), std::string::npos)
        << v["nodeNote"];
    EXPECT_NE(v["nodeNote"].get<std::string>().find("alpine:3.24.2@sha256:"), std::string::npos);
    EXPECT_EQ(v["nodeOutput"], "on-the-node");
    EXPECT_EQ(v["nodePodsAfterClose"], 0);
    EXPECT_EQ(v["csp"], Json::array()) << "the page broke its content security policy";
    for (const char* name : {"01-exec-dialog", "02-exec-running", "03-exec-maximised",
                             "04-exec-exited", "05-forward-started", "06-forwards-page",
                             "07-terminal-curl", "08-node-shell-dialog", "09-node-shell"})
        EXPECT_TRUE(shot_exists(name)) << name;
}

} // namespace
} // namespace velor
