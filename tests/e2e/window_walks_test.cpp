// The window's screens for health, preferences, news and the audit log, walked in the real
// window against the cluster simulator and the feed server (see window_e2e.hpp).
#include "window_e2e.hpp"

#include "support/feeds.hpp"
#include "support/net_peers.hpp"
#include "support/sim.hpp"

namespace velor::test {
namespace {

using Json = nlohmann::json;

// Builds a pod with one container "app" on node-1 in phase Running. The container is ready only
// when `restarts` is 0, so "crasher" (9 restarts) is not ready and "steady" (0) is. `state` goes
// into the container status as given, so the caller picks waiting or running.
Json pod(const std::string& ns, const std::string& name, const Json& state, int restarts) {
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec",
             {{"nodeName", "node-1"},
              {"containers", {{{"name", "app"}, {"image", "registry.test/app:1.0"}}}}}},
            {"status",
             {{"phase", "Running"},
              {"containerStatuses",
               {{{"name", "app"},
                 {"image", "registry.test/app:1.0"},
                 {"ready", restarts == 0},
                 {"restartCount", restarts},
                 {"state", state}}}}}}};
}

// A node whose Ready condition is True, so the only unhealthy objects the walk can find are the
// seeded pods.
Json ready_node(const std::string& name) {
    return {
        {"apiVersion", "v1"},
        {"kind", "Node"},
        {"metadata", {{"name", name}}},
        {"status",
         {{"conditions", {{{"type", "Ready"}, {"status", "True"}, {"reason", "KubeletReady"}}}},
          {"nodeInfo",
           {{"kubeletVersion", "v1.28.9"}, {"containerRuntimeVersion", "containerd://1.7.13"}}}}}};
}

// Puts the simulator's kubeconfig at the default per-user location under `home`. copy_file with
// default options fails when the target already exists, so this is called at most once per home.
void place_kubeconfig(const Simulator& sim, const std::filesystem::path& home) {
    std::filesystem::create_directories(home / ".kube");
    std::filesystem::copy_file(sim.kubeconfig(), home / ".kube" / "config");
}

// The crash-looping pod must show as a finding, open as a Pod with a log request reaching 15
// minutes back, and raise the score once accepted with a reason. The acceptance must appear in the
// audit log, the log must be shipped to the sink, and a cluster note must be stored.
TEST_F(WindowWalk, ACrashLoopIsAFindingThatAcceptingTakesOutOfTheScore) {
    auto sim = Simulator::start();
    sim.seed(ready_node("node-1"));
    // Both pods are seeded in one call. "crasher" waits in CrashLoopBackOff with 9 restarts and
    // "steady" is running, so only one finding is expected.
    sim.seed(Json::array(
        {pod("walk-health", "crasher",
             {{"waiting", {{"reason", "CrashLoopBackOff"}, {"message", "back-off restarting"}}}},
             9),
         pod("walk-health", "steady", {{"running", {{"startedAt", "2026-01-01T00:00:00Z"}}}}, 0)}));
    place_kubeconfig(sim, home_);
    // A Loki server the audit log is shipped to.
    const std::filesystem::path sources = std::filesystem::path(VELOR_E2E_WALKS) / ".." / "..";
    auto loki = Process::start(
        {"node", (sources / "tests" / "fakes" / "audit_sink" / "server.js").string(), "{}"});
    // Waits up to 30 s for the sink's first line containing "port". That whole line is then parsed
    // as JSON, so it must be a JSON object with an integer "port".
    auto ports = loki.wait_for_line(
        [](const std::string& l) { return l.find("\"port\"") != std::string::npos; },
        std::chrono::seconds(30));
    ASSERT_TRUE(ports) << "the Loki stand-in did not start";
    const std::string loki_url =
        "http://127.0.0.1:" + std::to_string(Json::parse(*ports).at("port").get<int>());
    // The walk receives the cluster's display name, the pod to open, the acceptance reason, the
    // sink's URL and the note text, and returns its observations as one JSON object.
    auto v = run_walk("walk_health", {{"clusterName", "sim-lab"},
                                      {"pod", "crasher"},
                                      {"reason", "A known fault, mended in the next release"},
                                      {"lokiUrl", loki_url},
                                      {"note", "Certificates renewed by hand until March."}});
    ASSERT_TRUE(v.is_object());
    EXPECT_NE(v["findingText"].get<std::string>().find("crasher"), std::string::npos)
        << v["findingText"];
    EXPECT_EQ(v["openedKind"], "Pod");
    // Any single recorded request for crasher's log with sinceSeconds=900 (15 × 60) is enough. The
    // `|=` keeps the flag once set, and value(..., "") tolerates requests without a path.
    bool since_sent = false;
    for (const auto& request : sim.requests())
        since_sent |=
            request.value("path", "") == "/api/v1/namespaces/walk-health/pods/crasher/log" &&
            request["query"].value("sinceSeconds", "") == "900";
    EXPECT_TRUE(since_sent) << "no log request started 15 minutes back";
    // The finding must pull the score below 100, and accepting it must raise the score again.
    EXPECT_LT(v["scoreBefore"].get<int>(), 100);
    EXPECT_GT(v["scoreAfter"].get<int>(), v["scoreBefore"].get<int>());
    EXPECT_NE(v["countsAfter"].get<std::string>().find("1 accepted"), std::string::npos)
        << v["countsAfter"];
    // The rail must show the new score as text, and the overview must agree with it.
    EXPECT_NE(v["railAfter"].get<std::string>().find(std::to_string(v["scoreAfter"].get<int>())),
              std::string::npos)
        << v["railAfter"];
    EXPECT_EQ(v["overviewScore"], v["scoreAfter"]);
    // Both refusals are recorded before the acceptance succeeds; the screenshots
    // "02-accept-refused" and "03-accepted" cover the same order.
    EXPECT_EQ(v["reasonRefused"], true);
    EXPECT_EQ(v["patternRefused"], true);
    const std::string accepted = v["acceptedRow"];
    EXPECT_NE(accepted.find("Pod walk-health/crasher"), std::string::npos) << accepted;
    EXPECT_NE(accepted.find("A known fault"), std::string::npos) << accepted;
    // Time, user, cluster, environment, action, object, result.
    const auto& cells = v["auditCells"];
    // Exactly seven cells, in the order listed above. The user is anything but "unknown", the
    // cluster is the name passed in, the environment is "test" and the action is "health-accept".
    ASSERT_EQ(cells.size(), 7u) << v.dump();
    EXPECT_NE(cells[1], "unknown");
    EXPECT_EQ(cells[2], "sim-lab");
    EXPECT_EQ(cells[3], "test");
    EXPECT_EQ(cells[4], "health-accept");
    EXPECT_NE(cells[5].get<std::string>().find("crashloop"), std::string::npos) << cells[5];
    EXPECT_EQ(cells[6], "done");
    // The sink check must report ready, and at least one audit row must have been shipped.
    EXPECT_EQ(v["sinkTest"], "Loki is ready.");
    EXPECT_GE(v["shipped"].get<int>(), 1);
    EXPECT_EQ(v["noteStored"], true);
    // Every screenshot the walk takes must exist; the list follows the walk's order.
    for (const char* shot : {"01-finding", "01b-object", "01c-log-since", "02-accept-refused",
                             "03-accepted", "04-acceptances", "05-prefs-refused", "06-overview",
                             "07-audit", "08-audit-shipped", "09-cluster-note"})
        EXPECT_TRUE(shot_exists("walk_health", shot)) << shot;
}

// Invalid preferences must be refused with their exact messages, and the values that pass must be
// saved. A row height is accepted only from 28 to 64. The proxy at `closedProxy` must not be
// stored (stored proxy is null), a protection change is refused both in a message and beside the
// field, and the update check reports failure.
TEST_F(WindowWalk, APreferenceIsRefusedWithItsMessageAndThenSaved) {
    auto v =
        run_walk("walk_prefs", {{"environment", "Lab"}, {"closedProxy", "http://127.0.0.1:9"}});
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["rowHeightProblem"], "The row height is 28 to 64.");
    EXPECT_EQ(v["timezoneKept"], "Europe/Paris");
    EXPECT_EQ(v["proxyMessage"], "The proxy must look like http://proxy.example.com:8080.");
    EXPECT_NE(v["protectionRefused"].get<std::string>().find(
                  "An environment's protection cannot be changed."),
              std::string::npos)
        << v["protectionRefused"];
    EXPECT_NE(v["protectionBeside"].get<std::string>().find(
                  "An environment's protection cannot be changed."),
              std::string::npos)
        << v["protectionBeside"];
    EXPECT_EQ(v["nameKept"], "Lab");
    EXPECT_EQ(v["rowHeightRead"], "40");
    EXPECT_EQ(v["timezoneRead"], "Europe/Paris");
    EXPECT_EQ(v["environmentRead"], "Lab");
    EXPECT_EQ(v["stored"]["rowHeight"], 40);
    EXPECT_EQ(v["stored"]["proxy"], nullptr);
    EXPECT_EQ(v["updateCurrent"], "This is Velor 1.9.0.");
    EXPECT_NE(
        v["updateAnswer"].get<std::string>().find("The update could not be checked or downloaded."),
        std::string::npos)
        << v["updateAnswer"];
    // Exactly one environment is stored, and its protection is still "test" after the refused
    // change.
    EXPECT_EQ(v["stored"]["environments"],
              Json::array({{{"name", "Lab"}, {"color", "#12ab34"}, {"protection", "test"}}}));
    for (const char* shot : {"01-row-height-refused", "02-proxy-test", "03-protection-refused",
                             "04-saved", "05-read-back", "06-update-check"})
        EXPECT_TRUE(shot_exists("walk_prefs", shot)) << shot;
}

// Dragging the second cluster above the first must swap them on the rail and in storage.
TEST_F(WindowWalk, TheRailIsOrderedByDragAndDrop) {
    auto sim = Simulator::start();
    // One kubeconfig with two contexts of the same simulator.
    auto kubeconfig = Json::parse(read_text(sim.kubeconfig()));
    // The second context is a copy of the first renamed "sim-b", so both clusters reach the same
    // simulator; the walk maps context "sim" to "alpha" and "sim-b" to "beta".
    Json second = kubeconfig["contexts"][0];
    second["name"] = "sim-b";
    kubeconfig["contexts"].push_back(second);
    std::filesystem::create_directories(home_ / ".kube");
    // Written as indented JSON, which YAML readers also accept. Unlike place_kubeconfig, an
    // ofstream overwrites any existing file.
    std::ofstream(home_ / ".kube" / "config") << kubeconfig.dump(2);
    auto v = run_walk("walk_rail", {{"clusters", {{"sim", "alpha"}, {"sim-b", "beta"}}}});
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["before"], Json::array({"alpha", "beta"}));
    EXPECT_EQ(v["dropMarked"], true);
    EXPECT_EQ(v["after"], Json::array({"beta", "alpha"}));
    EXPECT_EQ(v["stored"], Json::array({"beta", "alpha"}));
    for (const char* shot : {"01-rail", "02-dragging", "03-reordered"})
        EXPECT_TRUE(shot_exists("walk_rail", shot)) << shot;
}

// Passed to the news walk as "builtIn", next to the four lab sources below.
const std::vector<std::string> builtin_news_ids{
    "k8s-releases", "k8s-cve",    "rke2",    "rancher", "ingress-nginx", "cert-manager",
    "argo-cd",      "containerd", "coredns", "calico",  "cilium",        "prometheus-charts",
    "grafana",      "loki",       "etcd",    "helm",    "k8s-blog",      "cncf-blog"};

// One custom news source record. "components" ties a source to cluster components: the releases
// feed lists "kubernetes" and the others list none.
Json news_source(const std::string& id, const std::string& name, const std::string& url,
                 bool general, Json components) {
    return {{"id", id},
            {"name", name},
            {"url", url},
            {"general", general},
            {"components", std::move(components)}};
}

// Two runs of the walk share one data folder. The first marks one item read and returns a "key".
// The second run, given that key, must still see the mark with exactly one fewer unread item, and
// after marking all it must reach zero.
TEST_F(WindowWalk, NewsReadMarksSurviveARestart) {
    auto feeds = FeedServer::start();
    // Each route serves a fixture file; the three cover Atom, RSS and JSON feeds.
    feeds.set_routes({{"/k8s/releases.atom", {{"file", "kubernetes-releases.atom"}}},
                      {"/blog.rss", {{"file", "kubernetes-blog.rss"}}},
                      {"/team.json", {{"file", "project-news.json"}}}});
    // No route answers /gone.xml: the feed server says 404, and the report names the source.
    auto sim = Simulator::start({{"--version", "1.28.9"}});
    sim.seed(ready_node("worker-1"));
    place_kubeconfig(sim, home_);
    // SSL_CERT_FILE points the walk's TLS verification at the test CA that signs the feed server's
    // certificate.
    const std::vector<std::pair<std::string, std::string>> trust = {
        {"SSL_CERT_FILE", test_certs().ca_file}};
    Json settings = {
        {"phase", "first"},
        {"clusterName", "sim-news"},
        {"markTitle", "Kubernetes v1.30: Uwubernetes"},
        {"builtIn", builtin_news_ids},
        {"sources",
         Json::array(
             {news_source("lab-releases", "Lab releases", feeds.url("/k8s/releases.atom"), false,
                          {"kubernetes"}),
              news_source("lab-blog", "Lab blog", feeds.url("/blog.rss"), true, Json::array()),
              news_source("lab-team", "Lab team", feeds.url("/team.json"), true, Json::array()),
              news_source("lab-gone", "Lab gone", feeds.url("/gone.xml"), true,
                          Json::array())})}};
    auto first = run_walk("walk_news", settings, trust);
    ASSERT_TRUE(first.is_object());
    // All four lab sources are shown, including the one that fails.
    EXPECT_EQ(first["sourcesShown"], 4);
    EXPECT_FALSE(first["matched"].empty()) << first.dump();
    EXPECT_NE(first["matched"].dump().find("Kubernetes (API server)"), std::string::npos)
        << first["matched"];
    // The failure report is a single string that must name the source and its 404 status.
    ASSERT_TRUE(first["failed"].is_string()) << first.dump();
    EXPECT_NE(first["failed"].get<std::string>().find("Lab gone"), std::string::npos)
        << first["failed"];
    EXPECT_NE(first["failed"].get<std::string>().find("404"),
              std::string::npos)
        << first["failed"];
    EXPECT_NE(first["sourceGroups"].dump().find("Lab blog"), std::string::npos);
    EXPECT_NE(first["sourceGroups"].dump().find("Lab team"), std::string::npos);
    // At least two unread items are needed, so that marking one read still leaves a count that
    // tells "one fewer" apart from "none".
    const int unread_before = first["unreadBefore"];
    EXPECT_GT(unread_before, 1);

    // The same settings are reused, with the phase switched and the first run's key added.
    settings["phase"] = "second";
    settings["key"] = first["key"];
    auto second = run_walk("walk_news", settings, trust);
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(second["markKept"], "yes");
    EXPECT_EQ(second["unreadAfterRestart"], unread_before - 1);
    EXPECT_EQ(second["unreadAfterAll"], 0);
    for (const char* shot : {"01-prefs-sources", "02-cluster-news", "03-report-marked",
                             "04-after-restart", "05-all-read"})
        EXPECT_TRUE(shot_exists("walk_news", shot)) << shot;
}

} // namespace
} // namespace velor::test
