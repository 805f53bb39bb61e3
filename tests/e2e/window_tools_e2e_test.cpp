// Walks through the window's consoles, port forwards, Helm and Argo CD screens against the
// simulators, as a person would use them, with a picture of each step under build/e2e/.
#include <string>

#include "common/base64.hpp"
#include "support/argocd_sim.hpp"
#include "support/sim.hpp"
#include "walk_fixture.hpp"

namespace velor {
namespace {

using Json = nlohmann::json;

// Makes a Running, Ready pod labelled app=shop with two ready containers, neither restarted. Only
// "app" declares a port: 8080, named http. This gives the forward a port to pick and the shell a
// choice of containers.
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

// An empty subclass so TEST_F gets WindowWalk's tool checks, fresh folders, run_walk and cleanup
// under the name WindowTools.
class WindowTools : public test::WindowWalk {};

TEST_F(WindowTools, ShellsTerminalsAndAPortForwardInTheDock) {
    auto sim = test::Simulator::start();
    sim.seed(pod_with_ports("shop", "web-0"));
    sim.seed({{"apiVersion", "v1"},
              {"kind", "Node"},
              {"metadata", {{"name", "node-1"}, {"labels", {{"kubernetes.io/hostname", "node-1"}}}}},
              {"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}});
    // The pod's port 8080 leads to the simulator's own admin server, which answers HTTP.
    const std::string admin = sim.admin_url();
    // Keeps everything after the first "//", that is the host and port without the scheme, which
    // is the form the port forward target takes.
    const std::string admin_address = admin.substr(admin.find("//") + 2);
    // Tells the simulator that forwarding pod web-0's port 8080 reaches its admin server. That is
    // why forwardAnswer is expected to start with {"items":.
    sim.admin("POST", "/portforward",
              {{"namespace", "shop"}, {"pod", "web-0"}, {"port", 8080}, {"target", admin_address}});
    std::filesystem::copy_file(sim.kubeconfig(), home() / ".kube" / "config");

    const Json settings = {{"clusterName", "sim-prod"}, {"namespace", "shop"}, {"pod", "web-0"},
                           {"node", "node-1"}};
    // run_walk records its own failure and returns null, so the ASSERT stops the test before the
    // checks read fields of a null value.
    const Json v = run_walk("walk_sessions.js", settings, "sessions");
    ASSERT_FALSE(v.is_null());

    // A shell in the pod: its output, its size following the tab, its exit and reconnect.
    EXPECT_EQ(v["execGuardShown"], true);
    EXPECT_EQ(v["execOutput"], "web-0");
    EXPECT_EQ(v["styledRows"], true) << "the terminal's own style rules did not apply";
    // After maximising, the size the page shows is expected to equal the terminal's reported size,
    // and to differ from the size before.
    EXPECT_EQ(v["sizeAfterMaximise"], v["terminalSize"]);
    EXPECT_NE(v["sizeBeforeMaximise"], v["sizeAfterMaximise"]);
    // Non-ASCII text typed into the shell must come back unchanged, so UTF-8 is kept both ways.
    EXPECT_EQ(v["utf8Echo"], "grüße ✓");
    EXPECT_EQ(v["detailAfterEscape"], true);
    EXPECT_EQ(v["escapeReachedShell"], true);
    // The shell's exit code 3 is expected in the tab's state, then the same session runs again
    // after reconnect.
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
    // The pod started for the node shell is expected to be gone once its tab is closed.
    EXPECT_EQ(v["nodePodsAfterClose"], 0);
    EXPECT_EQ(v["csp"], Json::array()) << "the page broke its content security policy";
    for (const char* name : {"01-exec-dialog", "02-exec-running", "03-exec-maximised",
                             "04-exec-exited", "05-forward-started", "06-forwards-page",
                             "07-terminal-curl", "08-node-shell-dialog", "09-node-shell"})
        EXPECT_TRUE(shot_exists(name)) << name;
}

// A release as Helm stores it: one Secret per revision, the release document in base64 under
// data.release (which the API encodes once more).
Json helm_release_secret(const std::string& ns, const std::string& name, int revision,
                         const std::string& status, const std::string& manifest) {
    // last_deployed takes the revision as its one day digit, so the test seeds only revisions 1
    // and 2. The chart version 1.0.<revision> makes revision 2 show as shop-1.0.2 in the release
    // row. The config holds a password the values editor must not show.
    const Json document = {
        {"name", name},
        {"namespace", ns},
        {"version", revision},
        {"info",
         {{"first_deployed", "2026-01-01T00:00:00Z"},
          {"last_deployed", "2026-01-0" + std::to_string(revision) + "T10:00:00Z"},
          {"status", status},
          {"description", revision == 1 ? "Install complete" : "Upgrade complete"},
          {"notes", "The shop answers on port 80."}}},
        {"chart",
         {{"metadata",
           {{"name", "shop"}, {"version", "1.0." + std::to_string(revision)}, {"appVersion", "2.1"},
            {"apiVersion", "v2"}}},
          {"values", {{"replicas", 1}}},
          {"templates", Json::array({{{"name", "templates/deploy.yaml"},
                                      {"data", common::base64_encode("kind: Deployment\n")}}})}}},
        {"config", {{"replicas", 2}, {"password", "hunter2-very-secret"}}},
        {"manifest", manifest},
        {"hooks", Json::array()}};
    // Named and labelled as Helm names revisions, for example "sh.helm.release.v1.shop.v2". The
    // release document is base64-encoded twice.
    return {{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"type", "helm.sh/release.v1"},
            {"metadata",
             {{"name", "sh.helm.release.v1." + name + ".v" + std::to_string(revision)},
              {"namespace", ns},
              {"labels",
               {{"owner", "helm"}, {"name", name}, {"version", std::to_string(revision)},
                {"status", status}}}}},
            {"data", {{"release", common::base64_encode(common::base64_encode(document.dump()))}}}};
}

std::string shop_manifest(int replicas) {
    // Two documents, a Secret then a Deployment. Only the replicas count differs between calls, so
    // revision 2 (2 replicas) and the dry run (3) differ in one line, which dryRunChanged expects
    // as "  replicas: 3".
    return "---\n# Source: shop/templates/secret.yaml\napiVersion: v1\nkind: Secret\nmetadata:\n"
           "  name: shop-creds\ndata:\n  password: aHPdaBMhBj77KNP0XKAkI4GuhC==\n"
           "---\n# Source: shop/templates/deploy.yaml\napiVersion: apps/v1\nkind: Deployment\n"
           "metadata:\n  name: shop\nspec:\n  replicas: " +
           std::to_string(replicas) + "\n";
}

// A fake `helm` (run with a fixed environment) that answers an upgrade dry run with a
// rendered manifest, and refuses everything else.
std::string fake_helm(const std::string& manifest) {
    // stdin is drained first so a caller writing values to the script is not left blocked. The
    // quoted 'MANIFEST' heredoc keeps the shell from expanding anything in the manifest, whose
    // trailing newline puts the terminator on its own line. Any call without dry-run in its
    // arguments fails with exit code 1.
    return "#!/bin/sh\ncat >/dev/null\ncase \"$*\" in\n  *dry-run*)\n"
           "    echo 'Release \"shop\" has been upgraded. Happy Helming!'\n"
           "    echo 'NAME: shop'\n    echo 'STATUS: pending-upgrade'\n    echo 'REVISION: 3'\n"
           "    echo 'HOOKS:'\n    echo 'MANIFEST:'\n    cat <<'MANIFEST'\n" +
           manifest +
           "MANIFEST\n    echo 'NOTES:'\n    echo 'The shop answers on port 80.'\n    ;;\n"
           "  *) echo 'Error: fake helm: only dry runs' >&2; exit 1 ;;\nesac\n";
}

Json argo_node(const std::string& uid, const std::string& group, const std::string& kind,
               const std::string& name, const std::string& parent) {
    // Every node is Healthy in namespace shop. An empty parent leaves parentRefs out, which makes
    // the node a root of the tree.
    Json node = {{"uid", uid},     {"group", group},   {"version", "v1"},
                 {"kind", kind},   {"name", name},     {"namespace", "shop"},
                 {"health", {{"status", "Healthy"}}}};
    if (!parent.empty())
        node["parentRefs"] = {{{"uid", parent}}};
    return node;
}

TEST_F(WindowTools, AHelmUpgradeDryRunAndAnArgoCdSyncOnProduction) {
    auto sim = test::Simulator::start();
    // Revision 1 is superseded and 2 is deployed; the history is expected newest first, as [2, 1].
    sim.seed(helm_release_secret("shop", "shop", 1, "superseded", shop_manifest(1)));
    sim.seed(helm_release_secret("shop", "shop", 2, "deployed", shop_manifest(2)));
    std::filesystem::copy_file(sim.kubeconfig(), home() / ".kube" / "config");
    // The program runs from a folder of its own, with the fake helm in its bin folder.
    const auto program_folder = root_ / "program";
    std::filesystem::create_directories(program_folder / "bin");
    // The program is copied so that a bin/helm beside it is the fake one, not a helm beside the
    // build's program.
    std::filesystem::copy_file(VELOR_DESKTOP_BIN, program_folder / "velor");
    std::ofstream(program_folder / "bin" / "helm") << fake_helm(shop_manifest(3));
    std::filesystem::permissions(program_folder / "bin" / "helm", std::filesystem::perms::owner_all);
    // run_walk starts program_, so from here this test runs the copy.
    program_ = (program_folder / "velor").string();

    // The simulator maps the token "walk-token" to the user admin, which argoTest expects to see
    // as "signed in as admin".
    auto argo = test::ArgoSimulator::start({"--token", "walk-token=admin"});
    const std::string server = sim.url();
    // The destination is the cluster simulator's own URL. The app starts OutOfSync, which gives
    // the sync step something to do.
    Json app = {{"metadata", {{"name", "shop"}, {"namespace", "argocd"}}},
                {"spec",
                 {{"project", "default"},
                  {"source", {{"repoURL", "https://git.example/shop.git"}, {"path", "shop"}}},
                  {"destination", {{"server", server}, {"namespace", "shop"}}}}},
                {"status",
                 {{"sync", {{"status", "OutOfSync"}}},
                  {"health", {{"status", "Healthy"}}},
                  {"resources",
                   {{{"group", "apps"}, {"version", "v1"}, {"kind", "Deployment"},
                     {"namespace", "shop"}, {"name", "shop"}, {"status", "OutOfSync"},
                     {"health", {{"status", "Healthy"}}}}}},
                  {"history", {{{"id", 1}, {"revision", "a1b2c3"}}}}}}};
    argo.put_apps(Json::array({app}));
    // The tree nests two Pods under a ReplicaSet under the Deployment: four nodes with depth 2,
    // matching treeNodes and treeDepth. The managed Deployment's live replicas 2 against target 3
    // yields the single changed line "replicas: 3".
    argo.put_state(
        {{"trees",
          {{"argocd/shop",
            {{"nodes",
              {argo_node("d1", "apps", "Deployment", "shop", ""),
               argo_node("r1", "apps", "ReplicaSet", "shop-7d9", "d1"),
               argo_node("p1", "", "Pod", "shop-7d9-a", "r1"),
               argo_node("p2", "", "Pod", "shop-7d9-b", "r1")}}}}}},
         {"managed",
          {{"argocd/shop",
            {{{"group", "apps"},
              {"kind", "Deployment"},
              {"namespace", "shop"},
              {"name", "shop"},
              {"liveState", R"({"metadata":{"name":"shop"},"spec":{"replicas":2}})"},
              {"targetState", R"({"metadata":{"name":"shop"},"spec":{"replicas":3}})"},
              {"modified", true}}}}}}});

    const Json settings = {{"clusterName", "sim-prod"}, {"release", "shop"},
                           {"secretValue", "aHPdaBMhBj77KNP0XKAkI4GuhC=="},
                           {"argoName", "Argo Prod"}, {"argoUrl", argo.url()},
                           {"argoToken", "walk-token"}, {"app", "shop"}, {"treeNodes", 4}};
    const Json v = run_walk("walk_helm_argocd.js", settings, "helm-argocd");
    ASSERT_FALSE(v.is_null());

    EXPECT_EQ(v["revisions"], Json::array({2, 1}));
    EXPECT_EQ(v["releaseRow"][2], "deployed");
    EXPECT_EQ(v["releaseRow"][3], "shop-1.0.2");
    EXPECT_NE(v["valuesBefore"].get<std::string>().find("replicas: 2"), std::string::npos)
        << v["valuesBefore"];
    EXPECT_EQ(v["valuesBefore"].get<std::string>().find("hunter2-very-secret"), std::string::npos)
        << "a secret-looking value reached the values editor";
    EXPECT_NE(v["syntaxError"].get<std::string>().find("Line 1"), std::string::npos) << v["syntaxError"];
    EXPECT_EQ(v["dryRunDisabledOnError"], true);
    EXPECT_EQ(v["guardShown"], true);
    EXPECT_EQ(v["upgradeDisabledBeforeTyping"], true);
    EXPECT_NE(v["dryRunOutput"].get<std::string>().find("has been upgraded"), std::string::npos)
        << v["dryRunOutput"];
    EXPECT_EQ(v["dryRunChanged"], Json::array({"  replicas: 3"})) << v["dryRunChanged"];
    EXPECT_EQ(v["manifestMasked"], true);

    EXPECT_NE(v["argoTest"].get<std::string>().find("signed in as admin"), std::string::npos)
        << v["argoTest"];
    EXPECT_EQ(v["permissions"], Json::array({true, true, true, true})) << v["permissions"];
    EXPECT_EQ(v["argoCount"], "1 of 1");
    ASSERT_EQ(v["treeNodes"].size(), 4u) << v["treeNodes"];
    EXPECT_NE(v["treeNodes"][0].get<std::string>().find("Deployment shop Healthy OutOfSync"),
              std::string::npos)
        << v["treeNodes"];
    EXPECT_EQ(v["treeDepth"], 2) << "the pods sit under the replica set under the deployment";
    EXPECT_EQ(v["diffChanged"], Json::array({"replicas: 3"})) << v["diffChanged"];
    EXPECT_EQ(v["argoGuardShown"], true);
    EXPECT_EQ(v["syncDisabledBeforeTyping"], true);
    EXPECT_EQ(v["syncDisabledAfterTyping"], false);
    EXPECT_TRUE(v["syncError"].is_null()) << v["syncError"];
    // The Argo simulator records each operation it receives; exactly one, a sync, means the
    // guarded sync was sent once.
    const Json operations = argo.operations();
    ASSERT_EQ(operations.size(), 1u) << operations.dump();
    EXPECT_EQ(operations[0]["kind"], "sync");
    EXPECT_EQ(v["csp"], Json::array()) << "the page broke its content security policy";
    for (const char* name : {"01-helm-history", "02-helm-values-error", "03-helm-dry-run",
                             "04-helm-manifest", "05-argo-test", "06-argo-tree", "07-argo-diff",
                             "08-argo-sync-guard", "09-argo-synced"})
        EXPECT_TRUE(shot_exists(name)) << name;
}

} // namespace
} // namespace velor
