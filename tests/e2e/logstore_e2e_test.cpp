// The log stores end to end in the real window: `velor` under Xvfb against the cluster
// simulator and the Loki and Elasticsearch simulators. The walk signs up, imports the cluster,
// sets and tests the central Loki and the options of the Elasticsearch found in the cluster,
// then reads logs of both in the explorer; a picture of each step is kept under
// build/e2e/walk-logstore/.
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
#include "support/store_sim.hpp"

namespace velor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A Service that selects pods labelled app=<name>, with one named port whose target is the same
// port number.
Json service(const std::string& ns, const std::string& name, int port, const std::string& port_name) {
    return {{"apiVersion", "v1"},
            {"kind", "Service"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec", {{"selector", {{"app", name}}}, {"ports", {{{"name", port_name}, {"port", port}, {"targetPort", port}}}}}}};
}

// A Running, Ready pod on node-1 with one container port. The app label is what a Service's
// selector matches.
Json pod(const std::string& ns, const std::string& name, const std::string& app, int port) {
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", app}}}}},
            {"spec", {{"nodeName", "node-1"},
                      {"containers", {{{"name", "app"}, {"image", "busybox"}, {"ports", {{{"containerPort", port}}}}}}}}},
            {"status", {{"phase", "Running"},
                        {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
                        {"containerStatuses", {{{"name", "app"}, {"ready", true}, {"state", {{"running", Json::object()}}}}}}}}};
}

// Lines of the last minutes, so the explorer's default range finds them.
Json recent_lines(bool loki) {
    Json lines = Json::array();
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    // Levels cycle every six lines: info falls on 120 lines, and warn, error and debug on 40 each.
    // Every third line (i % 3 == 0) goes to web-2, giving 80 lines, and the other 160 to web-1.
    const char* levels[] = {"info", "info", "warn", "error", "info", "debug"};
    for (int i = 0; i < 240; ++i) {
        std::string level = levels[i % 6];
        std::string pod = i % 3 == 0 ? "web-2" : "web-1";
        std::string text = "level=" + level + " msg=\"request " + std::to_string(i) + " served\"";
        Json labels = {{"namespace", "shop"}, {"pod", pod}, {"container", "app"}};
        Json entry = {{"time", now - (240 - i) * 10'000}, {"line", text}};
        // The same 240 texts go to both stores. Loki entries carry stream labels, while
        // Elasticsearch entries carry kubernetes fields and log.level instead.
        if (loki)
            entry["labels"] = labels;
        else
            entry["fields"] = {{"kubernetes", {{"namespace_name", "shop"}, {"pod_name", pod}, {"container_name", "app"}}},
                               {"log", {{"level", level}}}};
        lines.push_back(entry);
    }
    return lines;
}

// Sets up its own folders without a fixture, starts the cluster, Loki and Elasticsearch
// simulators, and runs the log-store walk in velor. It then checks the refusals, tests, counts and
// pictures the walk reports.
TEST(LogStoreEndToEnd, APersonSetsStoresAndReadsLogsInTheExplorer) {
    ASSERT_EQ(std::system("command -v xvfb-run >/dev/null 2>&1"), 0) << "xvfb-run is missing";
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
        std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(probe.c_str()), 0) << tool << " is missing: run scripts/setup";
    }
    const fs::path artefacts = VELOR_E2E_ARTEFACTS;
    const fs::path root = artefacts / ("logstore-run-" + std::to_string(getpid()));
    // Wipes what an earlier run with the same process id left before the folders are made.
    fs::remove_all(root);
    for (const auto* sub : {"config", "data", "runtime", "home/.kube"})
        fs::create_directories(root / sub);
    // 0700, the mode the XDG base directory rules ask of XDG_RUNTIME_DIR.
    fs::permissions(root / "runtime", fs::perms::owner_all);

    auto sim = test::Simulator::start();
    auto loki = test::StoreSimulator::start("loki");
    auto es = test::StoreSimulator::start("elasticsearch", true);
    loki.seed(recent_lines(true));
    es.seed(recent_lines(false));
    // logs-es-0 carries app=logs-es-http, matching that service's selector, so search/logs-es-http
    // has a backing pod on port 9200. web-1 gives the shop namespace a pod.
    sim.seed(Json::array({{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "search"}}}},
                          {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "shop"}}}},
                          service("search", "logs-es-http", 9200, "https"), pod("search", "logs-es-0", "logs-es-http", 9200),
                          pod("shop", "web-1", "web", 8080)}));
    // Forwards to pod logs-es-0 on port 9200 are routed to the Elasticsearch simulator's local
    // port, which is how velor reaches the store found in the cluster.
    sim.admin("POST", "/portforward",
              {{"namespace", "search"}, {"pod", "logs-es-0"}, {"port", 9200}, {"target", "127.0.0.1:" + std::to_string(es.port())}});
    fs::copy_file(sim.kubeconfig(), root / "home" / ".kube" / "config");

    const fs::path shots = artefacts / "walk-logstore";
    fs::remove_all(shots);
    fs::create_directories(shots);
    // esKey names the service as namespace/name; savedUrl must later equal lokiUrl exactly.
    const Json walk = {{"clusterName", "sim-logs"}, {"lokiUrl", loki.url()}, {"esKey", "search/logs-es-http"}};
    const fs::path walk_file = VELOR_E2E_WALK;
    const std::string helpers = read_text(walk_file.parent_path() / "page_helpers.js");
    const std::string steps = read_text(walk_file);
    ASSERT_FALSE(helpers.empty() || steps.empty()) << "cannot read the walk in " << walk_file;

    test::ProcessOptions options;
    options.env = {
        {"HOME", (root / "home").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
        {"VELOR_E2E_TIMEOUT_MS", "300000"},
        {"VELOR_E2E_SHOTS", shots.string()},
        {"VELOR_E2E_SCRIPT", "const walk = " + walk.dump() + ";\n" + helpers + steps},
    };
    auto velor = test::Process::start(
        {"dbus-run-session", "--", "sh", "-c",
         "printf %s velor-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
         "exec xvfb-run -a -s '-screen 0 1600x1000x24' \"$0\"",
         VELOR_DESKTOP_BIN},
        options);
    // The wait gives up after 360 s, 60 s beyond the 300000 ms given to velor.
    auto line = velor.wait_for_line(
        [](const std::string& l) { return l.starts_with("VELOR_E2E_RESULT "); }, 360s);
    ASSERT_TRUE(line) << "the walk gave no result";
    // 17 is the length of the "VELOR_E2E_RESULT " prefix, including its space.
    auto result = Json::parse(line->substr(17));
    ASSERT_EQ(result.value("ok", false), true) << result.dump(2);
    const auto& v = result["value"];
    std::cout << "walk: " << *line << "\n";

    EXPECT_EQ(v["savedUrl"], walk["lokiUrl"]);
    EXPECT_NE(v["refusal"].get<std::string>().find("The store needs an https address."), std::string::npos) << v["refusal"];
    EXPECT_NE(v["lokiTest"].get<std::string>().find("Loki answered"), std::string::npos) << v["lokiTest"];
    EXPECT_NE(v["esTest"].get<std::string>().find("as user sim-user"), std::string::npos) << v["esTest"];
    EXPECT_EQ(v["lokiCount"], "240 lines");
    EXPECT_TRUE(v["lokiChart"].get<bool>());
    EXPECT_GT(v["lokiErrorLines"].get<int>(), 0);
    EXPECT_LT(v["drawnLines"].get<int>(), 200) << "only the lines on screen are drawn";
    // 40 of the 240 lines matches the size of a single warn, error or debug group from
    // recent_lines.
    EXPECT_EQ(v["searchCount"], "40 of 240 lines");
    EXPECT_EQ(v["podQuery"], "{namespace=\"shop\", pod=\"web-1\"}");
    // 160 is the number of web-1 lines: all i with i % 3 != 0.
    EXPECT_EQ(v["podCount"], "160 lines");
    EXPECT_EQ(v["esCount"], "80 lines");
    EXPECT_TRUE(v["esChart"].get<bool>());
    EXPECT_EQ(v["csp"], Json::array()) << "the page broke its content security policy";

    auto status = velor.wait(60s);
    ASSERT_TRUE(status) << "velor did not end after the walk";
    EXPECT_EQ(*status, 0);
    for (const char* name : {"01-settings-refused", "02-loki-tested", "03-es-tested", "04-loki-explorer",
                             "05-search", "06-pod-logs", "07-es-explorer"})
        EXPECT_TRUE(fs::exists(shots / (std::string(name) + ".png"))) << name;
    // This cleanup runs only when no ASSERT above failed, since a failing ASSERT returns from the
    // test. The error is ignored so that a socket still in use does not fail a test that passed.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

} // namespace
} // namespace velor
