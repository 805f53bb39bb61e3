// The observability screens end to end: `velor` under Xvfb against the cluster simulator, a
// real Prometheus behind the simulator's service proxy, and a recording fake helm beside the
// program; the walk plans, installs with progress, draws a range chart, reads the alerts and
// removes the stack, keeping a picture of each step (build/e2e/observability/).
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
#include "unit/monitoring/prometheus_fixture.hpp"

namespace velor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Reads the whole file as raw bytes; if the file is missing or cannot be opened, the stream fails,
// the two iterators meet at once and the result is an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fake helm beside the program, for the run of this test only: it records its arguments,
// waits a little so the progress shows, stores the release in the simulator as Helm stores it
// (a Secret holding the gzip of the release document) and answers as Helm does.
class FakeHelmBesideProgram {
public:
    // The script goes into a bin folder beside the desktop program. Any helm already there is
    // renamed to ".kept" so the destructor can put it back. Every call of the script appends to
    // the one args file under the record folder.
    FakeHelmBesideProgram(const fs::path& record, const std::string& sim_admin_url) : record_(record) {
        path_ = fs::path(VELOR_DESKTOP_BIN).parent_path() / "bin" / "helm";
        existed_ = fs::exists(path_);
        if (existed_)
            fs::rename(path_, path_.string() + ".kept");
        fs::create_directories(path_.parent_path());
        fs::create_directories(record_);
        // Each argument is written on its own line, then a "---" line, so args() shows calls as
        // separate blocks. An upgrade sleeps 3 seconds so the progress rows have time to show. It
        // then posts the release Secret to the simulator's admin objects endpoint, with the gzip
        // base64-encoded twice as Helm stores it. Finally it prints Helm's answer, NOTES included.
        // An uninstall only prints its line; any other call matches no case, prints nothing and
        // exits 0.
        std::ofstream(path_) << "#!/bin/sh\n"
                                "printf '%s\\n' \"$@\" >> '" << record_.string() << "/args'\n"
                                "echo --- >> '" << record_.string() << "/args'\n"
                                "case \" $* \" in *' upgrade '*) sleep 3\n"
                                "  DOC='{\"name\":\"velor-prometheus\",\"namespace\":\"velor-monitoring\",\"version\":1,"
                                "\"info\":{\"status\":\"deployed\"},\"chart\":{\"metadata\":{\"name\":"
                                "\"kube-prometheus-stack\",\"version\":\"92.13.1\"}},\"config\":{},\"manifest\":\"\"}'\n"
                                "  P=$(printf %s \"$DOC\" | gzip -c | base64 -w0 | base64 -w0)\n"
                                "  curl -s -X POST -H 'Content-Type: application/json' '" << sim_admin_url << "/objects' "
                                "--data '{\"apiVersion\":\"v1\",\"kind\":\"Secret\",\"type\":\"helm.sh/release.v1\","
                                "\"metadata\":{\"name\":\"sh.helm.release.v1.velor-prometheus.v1\",\"namespace\":"
                                "\"velor-monitoring\",\"labels\":{\"owner\":\"helm\",\"name\":\"velor-prometheus\","
                                "\"version\":\"1\",\"status\":\"deployed\"}},\"data\":{\"release\":\"'\"$P\"'\"}}' >/dev/null\n"
                                "  echo 'Release \"velor-prometheus\" has been upgraded. Happy Helming!'\n"
                                "  echo 'NOTES:'; echo 'kube-prometheus-stack has been installed.' ;;\n"
                                "*' uninstall '*) echo 'release \"velor-prometheus\" uninstalled' ;;\n"
                                "esac\n";
        // Owner-only read, write and execute; without the execute bit the program could not run
        // the script at all.
        fs::permissions(path_, fs::perms::owner_all);
    }
    // Errors are swallowed into an error_code so cleanup never throws. The kept helm is renamed
    // back only when one existed at construction.
    ~FakeHelmBesideProgram() {
        std::error_code ignored;
        fs::remove(path_, ignored);
        if (existed_)
            fs::rename(path_.string() + ".kept", path_, ignored);
    }
    // Gives every call recorded so far, in order, one argument per line and each call ended by
    // "---".
    std::string args() const { return read_text(record_ / "args"); }

private:
    fs::path path_;
    fs::path record_;
    // Set at construction, it decides whether the destructor must move the ".kept" helm back into
    // place.
    bool existed_ = false;
};

// Makes a pod in velor-monitoring on node-1. With ready it is Running with a Ready condition;
// otherwise it is Pending, with its one container waiting in ContainerCreating. The test seeds one
// of each so the install progress has both kinds of row.
Json stack_pod(const std::string& name, bool ready) {
    Json status = ready ? Json{{"phase", "Running"},
                               {"conditions", Json::array({{{"type", "Ready"}, {"status", "True"}}})}}
                        : Json{{"phase", "Pending"},
                               {"containerStatuses",
                                Json::array({{{"name", "main"},
                                              {"state", {{"waiting", {{"reason", "ContainerCreating"}}}}}}})}};
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", "velor-monitoring"}}},
            {"spec", {{"nodeName", "node-1"}, {"containers", Json::array({{{"name", "main"}, {"image", "x"}}})}}},
            {"status", status}};
}

TEST(ObservabilityEndToEnd, APersonPlansInstallsChartsAndRemovesTheMetricsStack) {
    ASSERT_EQ(std::system("command -v xvfb-run >/dev/null 2>&1"), 0) << "xvfb-run is missing";
    const fs::path artefacts = VELOR_E2E_ARTEFACTS;
    // The folder is named after the process id, so two runs at once do not share configuration,
    // keyring or cache.
    const fs::path root = artefacts / ("obs-run-" + std::to_string(getpid()));
    fs::remove_all(root);
    for (const char* sub : {"config", "data", "runtime", "home/.kube", "cache"})
        fs::create_directories(root / sub);
    // The runtime folder stands in as XDG_RUNTIME_DIR, which the XDG base directory rules want
    // accessible to its owner only.
    fs::permissions(root / "runtime", fs::perms::owner_all);

    auto& prometheus = monitoring_test::prometheus();
    auto sim = test::Simulator::start();
    sim.seed(Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "monitoring"}}}});
    // The service lets the simulator's service proxy reach the real Prometheus. Its namespace,
    // name and port 9090 match the walk's target setting.
    monitoring_test::plant_prometheus_service(sim, "monitoring", "prometheus-server", prometheus.url());
    sim.seed(Json::array({stack_pod("velor-prometheus-operator-0", true),
                          stack_pod("prometheus-velor-prometheus-0", false)}));
    // With HOME pointing into root, the program finds the simulator as its only cluster through
    // this kubeconfig.
    fs::copy_file(sim.kubeconfig(), root / "home" / ".kube" / "config");
    // Must exist before the program starts. It lives until the end of the test, so the helm beside
    // the program is restored even when an assertion returns early.
    FakeHelmBesideProgram helm(root / "helm-record", sim.admin_url());

    const fs::path shots = artefacts / "observability";
    // Old pictures are cleared so the existence checks at the end can only pass on this run's
    // pictures.
    fs::remove_all(shots);
    fs::create_directories(shots);
    const Json walk = {{"clusterName", "sim-obs"}, {"target", "monitoring/prometheus-server:9090"}};
    const fs::path walk_file = VELOR_E2E_OBSERVABILITY_WALK;
    // The settings object comes first as the constant walk, then the page helpers, then the walk's
    // steps. This puts both ahead of the steps in one script.
    const std::string script = "const walk = " + walk.dump() + ";\n" +
                               read_text(walk_file.parent_path() / "page_helpers.js") +
                               read_text(walk_file);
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
        {"VELOR_E2E_SCRIPT", script},
        {"VELOR_E2E_SHOTS", shots.string()},
    };
    // dbus-run-session gives the program its own session bus. The keyring daemon is unlocked with
    // the password fed on stdin. The program path reaches sh as $0, and exec hands the process
    // over to xvfb-run, whose -a picks a free display for a 1600x1000 screen at 24-bit depth.
    auto velor = test::Process::start(
        {"dbus-run-session", "--", "sh", "-c",
         "printf %s velor-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
         "exec xvfb-run -a -s '-screen 0 1600x1000x24' \"$0\"",
         VELOR_DESKTOP_BIN},
        options);
    // 330 seconds is longer than the 300000 ms given to the walk, so the page's own timeout
    // reports before this wait gives up.
    auto line = velor.wait_for_line(
        [](const std::string& l) { return l.starts_with("VELOR_E2E_RESULT "); }, 330s);
    ASSERT_TRUE(line) << "the walk gave no result";
    // 17 is the length of "VELOR_E2E_RESULT " with its trailing space, so only the JSON is parsed.
    auto result = Json::parse(line->substr(17));
    ASSERT_EQ(result.value("ok", false), true) << result.dump(2);
    const auto& v = result["value"];
    std::cout << "observability walk: " << *line << "\n";

    EXPECT_EQ(v["rights"], 13);
    EXPECT_EQ(v["images"], 6);
    EXPECT_NE(v["disk"].get<std::string>().find("GiB"), std::string::npos);
    EXPECT_NE(v["scriptStart"].get<std::string>().find("kubectl create namespace velor-monitoring"),
              std::string::npos);
    EXPECT_NE(v["progressRows"].dump().find("velor-prometheus-operator-0"), std::string::npos) << v["progressRows"];
    EXPECT_NE(v["progressRows"].dump().find("prometheus-velor-prometheus-0"), std::string::npos) << v["progressRows"];
    EXPECT_NE(v["installResult"].get<std::string>().find("velor-prometheus: Release"), std::string::npos)
        << v["installResult"];
    // The fake helm prints a NOTES section after the upgrade line; the install result is expected
    // to hold the release line without it.
    EXPECT_EQ(v["installResult"].get<std::string>().find("NOTES"), std::string::npos);
    EXPECT_NE(v["legend"].dump().find("job=api"), std::string::npos) << v["legend"];
    ASSERT_GE(v["alerts"].size(), 2u) << v["alerts"];
    EXPECT_NE(v["alerts"][0].get<std::string>().find("DemoFiring"), std::string::npos);
    EXPECT_NE(v["alerts"][1].get<std::string>().find("DemoPending"), std::string::npos);
    // The remove button starts disabled and is expected to become usable only once a choice has
    // been made.
    EXPECT_EQ(v["removeDisabledBeforeChoice"], true);
    EXPECT_EQ(v["removeDisabledAfterChoice"], false);
    EXPECT_NE(v["removeReport"].get<std::string>().find(
                  "velor-prometheus: release \"velor-prometheus\" uninstalled\nnamespace velor-monitoring and its disks deleted"),
              std::string::npos)
        << v["removeReport"];
    // An empty array means the page reported no content security policy violations during the
    // whole walk.
    EXPECT_EQ(v["csp"], Json::array()) << "the page broke its content security policy";
    const auto args = helm.args();
    // Because each argument is recorded on its own line, these searches check the exact order of
    // the arguments helm received.
    EXPECT_NE(args.find("upgrade\n--install\nvelor-prometheus\nkube-prometheus-stack"), std::string::npos) << args;
    EXPECT_NE(args.find("uninstall\nvelor-prometheus"), std::string::npos) << args;

    // Waited for only after the result line, so a walk that passed but left the program running
    // still fails here.
    auto status = velor.wait(60s);
    ASSERT_TRUE(status) << "velor did not end after the walk";
    for (const char* name : {"obs-01-plan", "obs-03-install-progress", "obs-05-metrics-chart", "obs-06-alerts", "obs-08-removed"})
        EXPECT_TRUE(fs::exists(shots / (std::string(name) + ".png"))) << name;
    std::error_code ignored;
    // Errors are ignored because the keyring daemon may still hold files under root.
    fs::remove_all(root, ignored);
}

} // namespace
} // namespace velor
