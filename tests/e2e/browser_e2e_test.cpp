// The resource browser end to end: `velor` under Xvfb against the cluster simulator, driven
// by tests/e2e/walk_browser.js with real mouse clicks and a window resize through the test
// hook; a picture of each step is kept under build/e2e/browser/.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/sim.hpp"

namespace velor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Reads the whole file byte for byte. A path that cannot be opened yields an empty string, not an
// exception, which the test turns into a failed ASSERT before velor starts.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a bare Namespace object for the simulator's seed call; only the name varies.
json ns_object(const std::string& name) {
    return {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
}

// Builds a Node with capacity, allocatable, a Ready condition and a kubelet version. With
// control_plane set it also gets the control-plane role label and a NoSchedule taint, the data
// behind the node list's Roles and Taints columns. The allocatable 3800m CPU and 110 pods are what
// the walk later reads as "/ 3.8" and "/ 110" in node-2's row.
json node_object(const std::string& name, bool control_plane) {
    json labels = {{"kubernetes.io/hostname", name}};
    if (control_plane)
        labels["node-role.kubernetes.io/control-plane"] = "";
    // An empty JSON object rather than a default json, which would be null, so a worker node is
    // seeded with "spec": {} and not "spec": null.
    json spec = json::object();
    if (control_plane)
        spec["taints"] = {{{"key", "node-role.kubernetes.io/control-plane"}, {"effect", "NoSchedule"}}};
    return {{"apiVersion", "v1"},
            {"kind", "Node"},
            {"metadata", {{"name", name}, {"labels", labels}}},
            {"spec", spec},
            {"status",
             {{"capacity", {{"cpu", "4"}, {"memory", "16Gi"}, {"pods", "110"}}},
              {"allocatable", {{"cpu", "3800m"}, {"memory", "15Gi"}, {"pods", "110"}}},
              {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
              {"nodeInfo", {{"kubeletVersion", "v1.31.0"}}}}}};
}

// A pod bound to the given node whose status is fixed: Running phase, container not ready, seven
// restarts, waiting in CrashLoopBackOff, with a last termination of exit code 1. The walk's crash
// tone, restart note and offer of the previous log are checked against this status.
json crash_pod(const std::string& ns, const std::string& name, const std::string& node) {
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata",
             {{"name", name}, {"namespace", ns}, {"annotations", {{"sim.velor.dev/hold", "true"}}}}},
            {"spec", {{"nodeName", node}, {"containers", {{{"name", "app"}, {"image", "busybox:1.36"}}}}}},
            {"status",
             {{"phase", "Running"},
              {"containerStatuses",
               {{{"name", "app"},
                 {"ready", false},
                 {"restartCount", 7},
                 {"state", {{"waiting", {{"reason", "CrashLoopBackOff"}}}}},
                 {"lastState",
                  {{"terminated", {{"exitCode", 1}, {"reason", "Error"}}}}}}}}}}};
}

// A Deployment whose selector and pod template share the label app=<name>, so the selector matches
// its own template. The replicas value is the desired count the describe text shows: "2 desired"
// before the walk scales web to 3.
json deployment(const std::string& ns, const std::string& name, int replicas) {
    json labels = {{"app", name}};
    return {{"apiVersion", "apps/v1"},
            {"kind", "Deployment"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec",
             {{"replicas", replicas},
              {"selector", {{"matchLabels", labels}}},
              {"template",
               {{"metadata", {{"labels", labels}}},
                {"spec", {{"containers", {{{"name", name}, {"image", "nginx:1.27"}}}}}}}}}}};
}

// Gives each run a fresh tree of HOME and XDG folders named after the process id, so two test
// processes running at once never share configuration, data or keyring sockets, and the real
// user's settings are never touched.
class BrowserEndToEnd : public ::testing::Test {
protected:
    // Both probes run before any folder is made, so a host without the tools fails with the hint
    // to run scripts/setup. An ASSERT failing in SetUp keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(std::system("command -v xvfb-run >/dev/null 2>&1"), 0)
            << "xvfb-run is missing: run scripts/setup";
        for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
            std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(probe.c_str()), 0) << tool << " is missing: run scripts/setup";
        }
        // artefacts_ is kept across runs because the pictures live under it. Only this run's root_
        // is wiped first, which clears what an earlier run with the same process id left behind.
        fs::create_directories(artefacts_);
        fs::remove_all(root_);
        for (const char* dir : {"config", "data", "runtime", "home/.kube"})
            fs::create_directories(root_ / dir);
        // owner_all replaces the mode with 0700, the mode the XDG base directory rules ask of
        // XDG_RUNTIME_DIR.
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
    }
    // The keyring daemon may still be removing its sockets: the removal is tried again.
    void TearDown() override {
        // The error_code overload of remove_all reports failure instead of throwing, so a socket
        // still in use cannot abort TearDown. After five failed attempts the last error is
        // reported as a test failure.
        std::error_code failed;
        for (int attempt = 0; attempt < 5; ++attempt) {
            fs::remove_all(root_, failed);
            if (!failed)
                return;
        }
        ADD_FAILURE() << "cannot remove " << root_ << ": " << failed.message();
    }

    const fs::path artefacts_ = VELOR_E2E_ARTEFACTS;
    // root_ is built from artefacts_, so artefacts_ must stay declared first. Members are
    // initialised in declaration order, and swapping them would read artefacts_ before it is
    // constructed.
    const fs::path root_ = artefacts_ / ("browser-run-" + std::to_string(getpid()));
};

// The body seeds namespaces, two nodes, a deployment, a crash-looping pod, plain pods in ops and
// quiet, and a ConfigMap the walk deletes. It then runs the walk script in velor and checks the
// values the script reports. quiet is seeded but left out of walk.namespaces, so the two-namespace
// view must show ops and shop only.
TEST_F(BrowserEndToEnd, AnEngineerBrowsesFollowsLinksAndSeesChangesAndOutages) {
    auto sim = test::Simulator::start();
    sim.seed(json::array({ns_object("shop"), ns_object("ops"), ns_object("quiet"),
                          node_object("node-1", true), node_object("node-2", false)}));
    sim.seed(deployment("shop", "web", 2));
    sim.seed(crash_pod("shop", "crash-1", "node-2"));
    sim.seed({{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", "batch-1"}, {"namespace", "ops"}}},
              {"spec", {{"containers", {{{"name", "app"}, {"image", "busybox:1.36"}}}}}}});
    sim.seed({{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", "idle-1"}, {"namespace", "quiet"}}},
              {"spec", {{"containers", {{{"name", "app"}, {"image", "busybox:1.36"}}}}}}});
    sim.seed({{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "doomed-settings"}, {"namespace", "shop"}}},
              {"data", {{"mode", "old"}}}});
    // velor finds the copied kubeconfig under the run's HOME, which is how the walk can import the
    // simulated cluster.
    fs::copy_file(sim.kubeconfig(), root_ / "home" / ".kube" / "config");

    const fs::path shots = artefacts_ / "browser";
    // Old pictures are removed so that the existence checks at the end only pass for pictures
    // taken in this run.
    fs::remove_all(shots);
    fs::create_directories(shots);
    // Serialised into the script as const walk, so these are the values the walk script sees. The
    // names must match what was seeded above, for example crashPod crash-1 on node node-2, doomed
    // doomed-settings in shop, and deployment web going from 2 to replicas 3.
    const json walk = {
        {"clusterName", "sim-test"}, {"namespaces", {"ops", "shop"}}, {"podsInBoth", 4},
        {"crashPod", "crash-1"},     {"node", "node-2"},              {"doomed", "doomed-settings"},
        {"deployment", "web"},       {"replicas", 3},             {"wait", 30000},
    };
    const fs::path walk_file = VELOR_E2E_BROWSER_WALK;
    const std::string helpers = read_text(walk_file.parent_path() / "page_helpers.js");
    const std::string steps = read_text(walk_file);
    // An unreadable file gives an empty string, so this catches a wrong walk path before any
    // process is started.
    ASSERT_FALSE(helpers.empty() || steps.empty()) << "cannot read the walk in " << walk_file;

    test::ProcessOptions options;
    // HOME and every XDG folder point inside root_. The script is the walk constant first, then
    // the helpers, then the steps, so the helpers and steps can use walk and the steps can call
    // the helpers.
    options.env = {
        {"HOME", (root_ / "home").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        // The web engine's sandbox cannot start as root; these are for this test only.
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
        {"VELOR_E2E_TIMEOUT_MS", "400000"},
        {"VELOR_E2E_SHOTS", shots.string()},
        {"VELOR_E2E_SCRIPT", "const walk = " + walk.dump() + ";\n" + helpers + steps},
    };
    // dbus-run-session gives the run a private session bus. Inside it the shell unlocks a new
    // keyring with the password piped on stdin and, only if that succeeded, execs xvfb-run on a
    // free display (-a). "$0" is VELOR_DESKTOP_BIN, the first argument after the sh -c script, and
    // exec replaces the shell so no extra shell stays in between.
    auto velor = test::Process::start(
        {"dbus-run-session", "--", "sh", "-c",
         "printf %s velor-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
         "exec xvfb-run -a -s '-screen 0 1600x1000x24' \"$0\"",
         VELOR_DESKTOP_BIN},
        options);

    // The outage: the API server answers 503 from one picture of the walk to the next.
    bool outage_began = false;
    // Both flags are set only inside the predicate, which sees every line velor prints. They are
    // checked after the walk, so a walk that never reached b08 or b09 fails even when its result
    // is ok.
    bool outage_ended = false;
    auto line = velor.wait_for_line(
        [&](const std::string& l) {
            if (l == "VELOR_E2E_SHOT saved b08-before-outage") {
                // The 503 rule on every /api path is added the moment the b08 picture is reported
                // and removed when b09 is reported, so the API server is down only between those
                // two steps of the walk.
                sim.fault({{"path", "/api*"}, {"status", 503}});
                outage_began = true;
            } else if (l == "VELOR_E2E_SHOT saved b09-unreachable") {
                sim.admin("DELETE", "/faults");
                outage_ended = true;
            }
            // Only the result line ends the wait. Otherwise the wait stops after 420 s, 20 s
            // beyond the 400000 ms given to velor in VELOR_E2E_TIMEOUT_MS.
            return l.starts_with("VELOR_E2E_RESULT ");
        },
        420s);
    ASSERT_TRUE(line) << "the walk gave no result";
    // The program ends by itself after the walk, failed or not; it ends before any check, so
    // that its session bus is not left behind.
    auto status = velor.wait(60s);
    ASSERT_TRUE(status) << "velor did not end after the walk";
    // 17 is the length of "VELOR_E2E_RESULT " including its trailing space, so only the JSON after
    // the prefix is parsed.
    auto result = json::parse(line->substr(17));
    // value("ok", false) yields false when the key is absent, so a result without ok fails here
    // and prints the whole result.
    ASSERT_EQ(result.value("ok", false), true) << result.dump(2);
    EXPECT_EQ(*status, 0);
    const auto& v = result["value"];
    std::cout << "browser walk: " << v.dump() << "\n";
    EXPECT_TRUE(outage_began && outage_ended);

    // The rail's menu opened by a mouse click, without selecting another cluster.
    const auto items = v["menuItems"].dump();
    for (const char* item : {"Settings", "Health probe", "Re-import", "Export", "Disconnect", "Remove"})
        EXPECT_NE(items.find(item), std::string::npos) << item << " in " << items;
    // Two namespaces at once.
    EXPECT_EQ(v["namespacesLabel"], "2 namespaces");
    EXPECT_EQ(v["namespacesShown"], json({"ops", "shop"}));
    // The crash-looping pod.
    EXPECT_EQ(v["crashStatusTone"], true);
    EXPECT_NE(v["restartingNote"].get<std::string>().find("CrashLoopBackOff"), std::string::npos)
        << v["restartingNote"];
    EXPECT_EQ(v["offersPrevious"], true);
    // From the pod to its node, in the node list with its roles and usage columns.
    EXPECT_EQ(v["listAfterLink"], "Node");
    const auto node_columns = v["nodeColumns"].dump();
    for (const char* column : {"Roles", "CPU used / allocatable", "Pods", "Taints"})
        EXPECT_NE(node_columns.find(column), std::string::npos) << column;
    // node-2 was seeded with 110 pods and 3800m CPU allocatable, so its row must show "/ 110" and
    // "/ 3.8" (3800 millicores = 3.8 cores).
    EXPECT_NE(v["nodeRow"].dump().find("/ 110"), std::string::npos) << v["nodeRow"];
    EXPECT_NE(v["nodeRow"].dump().find("/ 3.8"), std::string::npos) << v["nodeRow"];
    // The delete: the detail says the object is gone and offers no action.
    EXPECT_NE(v["goneNote"].get<std::string>().find("no longer exists"), std::string::npos);
    EXPECT_EQ(v["goneActions"], false);
    EXPECT_EQ(v["rowStillListed"], false);
    // The scale: the describe text follows it.
    EXPECT_NE(v["describeBefore"].get<std::string>().find("2 desired"), std::string::npos)
        << v["describeBefore"];
    EXPECT_NE(v["describeAfter"].get<std::string>().find("3 desired"), std::string::npos)
        << v["describeAfter"];
    EXPECT_EQ(v["workloadPods"], 3);
    // At 1280x720 the list keeps its main columns beside the open detail.
    EXPECT_LE(v["windowWidth"].get<int>(), 1280);
    // Each key of mainColumnsFit names a column and is printed when its value is not true.
    for (const auto& [column, fits] : v["mainColumnsFit"].items())
        EXPECT_EQ(fits, true) << column;
    // The row's menu and the list of shortcuts.
    EXPECT_NE(v["rowMenu"].dump().find("Node: Node node-2"), std::string::npos) << v["rowMenu"];
    EXPECT_NE(v["rowMenu"].dump().find("Evict"), std::string::npos) << v["rowMenu"];
    // The question mark is searched in the dumped shortcut list, so any entry containing "?"
    // satisfies the check.
    EXPECT_NE(v["shortcuts"].dump().find("?"), std::string::npos) << v["shortcuts"];
    // The outage is said as such and the overview recovers by itself.
    EXPECT_NE(v["unreachableTitle"].get<std::string>().find("unreachable"), std::string::npos);
    EXPECT_EQ(v["blamesMetrics"], false);
    EXPECT_EQ(v["recovered"], true);
    EXPECT_EQ(v["podsInTrouble"], "1");
    // Both seeded nodes report Ready, so the overview must count none of the two as not ready once
    // the API answers again.
    EXPECT_EQ(v["nodesNotReady"], "0 not ready of 2");
    // A read-only cluster: the change buttons are off and say why.
    EXPECT_EQ(v["readOnlyScaleDisabled"], true);
    EXPECT_NE(v["readOnlyReason"].get<std::string>().find("read-only"), std::string::npos);
    EXPECT_EQ(v["readOnlyCreateDisabled"], true);
    EXPECT_EQ(v["csp"], json::array()) << "the page broke its content security policy";

    // b08-before-outage is not among these files; that step is checked only through outage_began,
    // set when velor reported saving it.
    for (const char* name : {"b01-cluster-menu", "b02-two-namespaces", "b03-crash-loop-log",
                             "b04-pod-to-node", "b04b-nodes", "b05-deleted-detail", "b06-scale-describe",
                             "b07-pods-1280x720", "b07b-row-menu", "b07c-shortcuts", "b09-unreachable", "b10-recovered-overview",
                             "b11-read-only"})
        EXPECT_TRUE(fs::exists(shots / (std::string(name) + ".png"))) << name;
}

} // namespace
} // namespace velor
