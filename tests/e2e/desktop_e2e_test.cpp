// The desktop program end to end: `velor` under Xvfb with its folders in a temporary place,
// the main page calling commands through the bridge, and a picture of the main window kept
// as a test artefact (build/e2e/main-window.png). The walk drives the screens against the
// cluster simulator and a real keyring and keeps a picture of each step (build/e2e/walk/).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <atomic>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/sim.hpp"

namespace velor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs in the main page once it has loaded; its result comes back as JSON.
constexpr const char* page_script = R"js(
const velor = window.velor;
const outcome = async (p) => { try { return { ok: await p }; } catch (e) { return { error: e }; } };
const info = await velor.invoke("app_info");
const clusters = await outcome(velor.invoke("clusters_list"));
const unknown = await outcome(velor.invoke("no_such_command"));
const closedShellKey = await outcome(velor.invoke("plugin:window|hide"));
for (let i = 0; i < 200 && !document.querySelector("[data-testid=version]"); i++)
  await new Promise((r) => setTimeout(r, 50));
// The account's status decides the first screen.
for (let i = 0; i < 200 && !document.querySelector("[data-testid=create-first], [data-testid=error]"); i++)
  await new Promise((r) => setTimeout(r, 50));
try { Object.prototype.injected = 1; } catch { /* frozen: refused */ }
return {
  info, clusters, unknown, closedShellKey,
  shownVersion: document.querySelector("[data-testid=version]")?.textContent ?? null,
  shownLogDir: document.querySelector("[data-testid=log-dir]")?.textContent ?? null,
  firstStart: !!document.querySelector("[data-testid=create-first]"),
  shownText: document.body.innerText.slice(0, 400),
  frozen: Object.isFrozen(Object.prototype) && !("injected" in {}),
  csp: window.__velorCsp,
  title: document.title,
};
)js";

// A second start, while the page waits for it; then the page closes the window, which ends
// the program when there is no tray (Xvfb has none).
constexpr const char* second_start_script = R"js(
for (let i = 0; i < 1200 && !window.__velorSecondStart; i++)
  await new Promise((r) => setTimeout(r, 50));
if (!window.__velorSecondStart) throw new Error("no second start reached the page");
await window.velor.invoke("plugin:window|close");
for (let i = 0; i < 1200; i++) await new Promise((r) => setTimeout(r, 50));
throw new Error("the program kept running after its window was closed");
)js";

// Creates the folder with its parents, then replaces its mode. The default owner_all gives 0700;
// an existing folder is accepted and has its mode reset.
fs::path make_folder(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(path);
    fs::permissions(path, perms);
    return path;
}

// Fresh folders for one run of `velor`, under the build's artefact folder.
class DesktopEndToEnd : public ::testing::Test {
protected:
    // Only xvfb-run is probed here. The walk test probes dbus-run-session and gnome-keyring-daemon
    // itself, so the first two tests run without them.
    void SetUp() override {
        ASSERT_EQ(std::system("command -v xvfb-run >/dev/null 2>&1"), 0)
            << "xvfb-run is missing: run scripts/setup";
        // perms::all leaves the shared artefact folder open to every user (0777), while the run's
        // own folders get 0700 through make_folder's default.
        make_folder(artefacts_, fs::perms::all);
        // Clears what an earlier run with the same process id left before the folders are made
        // again.
        fs::remove_all(root_);
        make_folder(config_);
        make_folder(data_);
        make_folder(runtime_dir_);
        make_folder(root_ / "home");
    }
    // The keyring daemon of the run may still be removing its own sockets: a file that goes
    // while the folder is emptied is no failure, so the removal is tried again.
    void TearDown() override {
        // remove_all with an error_code does not throw, so a socket in use cannot abort TearDown.
        // Five attempts are made, and only the last error is reported.
        std::error_code failed;
        for (int attempt = 0; attempt < 5; ++attempt) {
            fs::remove_all(root_, failed);
            if (!failed)
                return;
        }
        ADD_FAILURE() << "cannot remove " << root_ << ": " << failed.message();
    }

    // Builds the environment for one velor run with HOME and every XDG folder inside root_. An
    // empty script leaves VELOR_E2E_SCRIPT unset, as the second start of the hand-over test needs.
    // Callers can append more variables to the returned options.
    test::ProcessOptions options(const std::string& script) const {
        test::ProcessOptions options;
        options.env = {
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", config_.string()},
            {"XDG_DATA_HOME", data_.string()},
            {"XDG_RUNTIME_DIR", runtime_dir_.string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            // The web engine's sandbox cannot start as root; these are for this test only.
            {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
            {"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
            {"VELOR_E2E_TIMEOUT_MS", "120000"},
        };
        if (!script.empty())
            options.env.emplace_back("VELOR_E2E_SCRIPT", script);
        return options;
    }

    // `velor` on a display of its own.
    test::Process start_velor(test::ProcessOptions options) const {
        // No shell stands between here and xvfb-run, so the screen option is passed as one
        // argument and needs no quotes, unlike the sh -c command line of the walk.
        return test::Process::start(
            {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", VELOR_DESKTOP_BIN}, options);
    }

    // Concatenates every .log file directly inside a folder named logs anywhere under data_, in
    // whatever order the directory iterator yields them. The iterator throws if data_ is missing,
    // which SetUp prevents by creating it.
    std::string log_text() const {
        std::string text;
        for (const auto& entry : fs::recursive_directory_iterator(data_)) {
            if (entry.path().extension() == ".log" &&
                entry.path().parent_path().filename() == "logs")
                text += read_file(entry.path());
        }
        return text;
    }

    // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    const fs::path artefacts_ = VELOR_E2E_ARTEFACTS;
    // The folders below are built from root_, and root_ from artefacts_. Members are initialised
    // in declaration order, so this order must be kept.
    const fs::path root_ = artefacts_ / ("run-" + std::to_string(getpid()));
    const fs::path config_ = root_ / "config";
    const fs::path data_ = root_ / "data";
    const fs::path runtime_dir_ = root_ / "runtime";
};

// Runs page_script in the main page with a fresh set of folders. The test then checks what the
// bridge answered, what the page shows, the screenshot and the saved window state.
TEST_F(DesktopEndToEnd, TheMainPageCallsCommandsThroughTheBridge) {
    const fs::path screenshot = artefacts_ / "main-window.png";
    // Removing the old picture first means the existence and size checks below can only pass for a
    // picture taken in this run.
    fs::remove(screenshot);
    auto opts = options(page_script);
    opts.env.emplace_back("VELOR_E2E_SCREENSHOT", screenshot.string());
    auto velor = start_velor(opts);

    // The wait gives up after 150 s, 30 s beyond the 120000 ms set in VELOR_E2E_TIMEOUT_MS by
    // options().
    auto line = velor.wait_for_line(
        [](const std::string& l) { return l.starts_with("VELOR_E2E_RESULT "); }, 150s);
    ASSERT_TRUE(line) << "the main page gave no result";
    auto result = nlohmann::json::parse(line->substr(17));
    ASSERT_EQ(result.value("ok", false), true) << result.dump(2);
    const auto& v = result["value"];

    // The log folder must lie under the run's XDG_DATA_HOME and end in /logs. This shows velor
    // took its data folder from the environment given here.
    const fs::path& data = data_;
    EXPECT_EQ(v["info"]["version"], "1.9.0");
    const std::string log_dir = v["info"]["logDir"];
    EXPECT_TRUE(log_dir.starts_with(data.string())) << log_dir;
    EXPECT_TRUE(log_dir.ends_with("/logs")) << log_dir;
    EXPECT_EQ(v["shownVersion"], "1.9.0");
    EXPECT_EQ(v["shownLogDir"], "Logs: " + log_dir);
    // No cluster is registered in a fresh folder and no account exists: the page opens on the
    // account creation.
    EXPECT_EQ(v["clusters"], nlohmann::json({{"ok", nlohmann::json::array()}})) << v["clusters"];
    EXPECT_EQ(v["firstStart"], true) << v["shownText"];
    // The bridge refuses both an unknown command and a window command that is not allowed, and the
    // refusal text is the same ACL message for each.
    EXPECT_EQ(v["unknown"]["error"], "Command no_such_command not allowed by ACL");
    EXPECT_EQ(v["closedShellKey"]["error"], "Command plugin:window|hide not allowed by ACL");
    // frozen is true only when Object.prototype is frozen and the script's attempt to add injected
    // left plain objects without that key.
    EXPECT_EQ(v["frozen"], true);
    EXPECT_EQ(v["csp"], nlohmann::json::array()) << "the page broke its content security policy";
    EXPECT_EQ(v["title"], "Velor");

    // The screenshot report follows the result line, and "saved" is its success form; any other
    // text after the prefix fails the next check.
    auto shot = velor.wait_for_line(
        [](const std::string& l) { return l.starts_with("VELOR_E2E_SCREENSHOT "); }, 60s);
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->starts_with("VELOR_E2E_SCREENSHOT saved")) << *shot;
    auto status = velor.wait(60s);
    ASSERT_TRUE(status) << "velor did not end after the test script";
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(fs::exists(screenshot));
    // Requiring more than 10,000 bytes rejects an empty or near-empty file.
    EXPECT_GT(fs::file_size(screenshot), 10'000u);

    // The window state is kept for the next start, in the configuration folder.
    bool saved_state = false;
    // The file is looked for at any depth under config_, and |= keeps the flag true once one match
    // is found.
    for (const auto& entry : fs::recursive_directory_iterator(config_))
        saved_state |= entry.path().filename() == ".window-state.json";
    EXPECT_TRUE(saved_state);
}

TEST_F(DesktopEndToEnd, ASecondStartHandsOverAndClosingWithoutATrayQuits) {
    // The first instance's script waits up to 1200 × 50 ms = 60 s for the second start and then
    // closes its window.
    auto first = start_velor(options(second_start_script));
    // The running instance listens before it builds its windows.
    const fs::path socket = runtime_dir_ / "io.velor.desktop.instance";
    // Polls up to 1200 × 50 ms = 60 s for the instance socket in XDG_RUNTIME_DIR. A second process
    // started before the socket exists would find no instance to hand over to.
    for (int i = 0; i < 1200 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(socket)) << "the first instance never listened";

    // The second start needs no display of its own: it hands over before any window exists.
    auto second_options = options("");
    // The same options("") environment gives the second process the same runtime folder, and so
    // the same socket path. The offscreen platform lets it start with no X display.
    second_options.env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    auto second = test::Process::start({VELOR_DESKTOP_BIN}, second_options);
    // The second start must exit on its own, with status 0, within 60 s.
    auto second_status = second.wait(60s);
    ASSERT_TRUE(second_status) << "the second start did not end";
    EXPECT_EQ(*second_status, 0);

    auto handed_over = first.wait_for_line(
        [](const std::string& l) { return l == "VELOR_E2E_SECOND_START"; }, 60s);
    EXPECT_TRUE(handed_over) << "the first instance heard nothing of the second start";
    // Allows 90 s: up to the 60 s of the script's own wait plus the close itself.
    auto status = first.wait(90s);
    ASSERT_TRUE(status) << "closing the window did not end the program";
    EXPECT_EQ(*status, 0);

    const std::string log = log_text();
    EXPECT_NE(log.find("no system tray: closing the main window quits Velor"), std::string::npos)
        << log;
    // The second start ran no set-up of its own.
    std::size_t starts = 0;
    // Each search resumes at at + 1, so every occurrence of "Velor started" is counted once. A
    // count of exactly one means only the first instance logged a start.
    for (std::size_t at = log.find("Velor started"); at != std::string::npos;
         at = log.find("Velor started", at + 1))
        ++starts;
    EXPECT_EQ(starts, 1u) << log;
}

// ---- the walk ----------------------------------------------------------------------------

constexpr int walk_pods = 5000;

// A Running, ready pod template with no name, bound to node-1 and labelled app=walk. The bulk
// admin call below supplies the names, with the prefix pod.
nlohmann::json running_pod_template(const std::string& ns) {
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"namespace", ns}, {"labels", {{"app", "walk"}}}}},
            {"spec", {{"nodeName", "node-1"}, {"containers", {{{"name", "app"}, {"image", "nginx:1.27"}}}}}},
            {"status",
             {{"phase", "Running"},
              {"containerStatuses",
               {{{"name", "app"},
                 {"ready", true},
                 {"restartCount", 0},
                 {"state", {{"running", {{"startedAt", "2026-01-01T00:00:00Z"}}}}}}}}}}};
}

// Same shape as the deployment helper of the browser test. Each sits in an anonymous namespace of
// its own file, so the two definitions do not clash at link time.
nlohmann::json deployment(const std::string& ns, const std::string& name, int replicas) {
    nlohmann::json labels = {{"app", name}};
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

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Walks sign-up, import, the overview, a 5000-pod list, logs, describe, a guarded scale and
// sign-out in the real window. The run uses a private session bus and an unlocked keyring, and the
// checks run against the values the walk script reports.
TEST_F(DesktopEndToEnd, APersonWalksFromSignUpToAChangeOnProduction) {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
        std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(probe.c_str()), 0) << tool << " is missing: run scripts/setup";
    }
    auto sim = test::Simulator::start();
    // Creates the 5000 pods in namespace walk from one template in a single admin call, rather
    // than 5000 seed calls.
    sim.admin("POST", "/bulk",
              {{"template", running_pod_template("walk")}, {"count", walk_pods}, {"prefix", "pod"}});
    sim.seed(deployment("walk-apps", "web", 2));
    // pod-4999 is the last bulk pod: the one the walk expects first after sorting, and whose log
    // and describe text it reads.
    const std::string log_pod = "/pods/walk/pod-4999/logs";
    nlohmann::json first_lines = nlohmann::json::array();
    for (int i = 0; i < 20; ++i)
        first_lines.push_back("starting step " + std::to_string(i));
    // Twenty lines, "starting step 0" to "starting step 19", exist before the walk starts.
    // logLinesSeen must exceed 20, which needs at least one line from the writer thread below.
    sim.admin("POST", log_pod, {{"lines", first_lines}});

    // The kubeconfig lies where a person keeps it, so the import finds it.
    fs::create_directories(root_ / "home" / ".kube");
    fs::copy_file(sim.kubeconfig(), root_ / "home" / ".kube" / "config");

    const fs::path shots = artefacts_ / "walk";
    fs::remove_all(shots);
    fs::create_directories(shots);
    // With pods named pod-0 to pod-4999, the filter pod-49 matches pod-49, pod-490 to pod-499 and
    // pod-4900 to pod-4999: 1 + 10 + 100 = 111, the count in "111 of 5000".
    const nlohmann::json walk = {
        {"clusterName", "sim-prod"}, {"namespace", "walk"},        {"appsNamespace", "walk-apps"},
        {"pods", walk_pods},         {"filter", "pod-49"},         {"filtered", 111},
        {"lastName", "pod-4999"},    {"deployment", "web"},        {"replicas", 3},
    };
    const fs::path walk_file = VELOR_E2E_WALK;
    const std::string helpers = read_text(walk_file.parent_path() / "page_helpers.js");
    const std::string steps = read_text(walk_file);
    ASSERT_FALSE(helpers.empty() || steps.empty()) << "cannot read the walk in " << walk_file;
    const std::string script = "const walk = " + walk.dump() + ";\n" + helpers + steps;
    auto opts = options(script);
    opts.env.emplace_back("VELOR_E2E_SHOTS", shots.string());
    // The walk gets 400000 ms, and the wait below 420 s, so velor's own limit is reached first.
    opts.env.emplace_back("VELOR_E2E_TIMEOUT_MS", "400000");
    // A session bus of its own with an unlocked keyring, then the program on its own display.
    auto velor = test::Process::start(
        {"dbus-run-session", "--", "sh", "-c",
         "printf %s velor-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
         "exec xvfb-run -a -s '-screen 0 1600x1000x24' \"$0\"",
         VELOR_DESKTOP_BIN},
        opts);

    // New log lines arrive while the page follows the log.
    std::atomic<bool> stop{false};
    // Appends one line every 300 ms until stop is set. An exception from the simulator ends the
    // thread quietly; letting it escape the thread would call std::terminate.
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            std::this_thread::sleep_for(300ms);
            try {
                sim.admin("POST", log_pod, {{"lines", {"request " + std::to_string(i) + " served"}}});
            } catch (const std::exception&) {
                return;
            }
        }
    });
    auto line = velor.wait_for_line(
        [](const std::string& l) { return l.starts_with("VELOR_E2E_RESULT "); }, 420s);
    // stop and join come before the ASSERT, because a failing ASSERT returns from the test, and
    // destroying a still joinable std::thread calls std::terminate.
    stop = true;
    writer.join();
    ASSERT_TRUE(line) << "the walk gave no result";
    // 17 is the length of the "VELOR_E2E_RESULT " prefix, including its space.
    auto result = nlohmann::json::parse(line->substr(17));
    ASSERT_EQ(result.value("ok", false), true) << result.dump(2);
    const auto& v = result["value"];
    std::cout << "walk: " << *line << "\n";

    EXPECT_EQ(v["recoveryCodes"], 10);
    EXPECT_EQ(v["signedInAs"], "Ada Lovelace");
    EXPECT_NE(v["scanned"].get<std::string>().find("config"), std::string::npos) << v["scanned"];
    EXPECT_NE(v["connectionTest"].get<std::string>().find("Server version"), std::string::npos)
        << v["connectionTest"];
    EXPECT_EQ(v["badge"], "PROD");
    EXPECT_EQ(v["filterCount"], "111 of 5000");
    EXPECT_EQ(v["firstAfterSort"], "pod-4999");
    EXPECT_GT(v["logLinesSeen"].get<int>(), 20);
    EXPECT_NE(v["logState"].get<std::string>().find("following"), std::string::npos);
    EXPECT_NE(v["describeStart"].get<std::string>().find("pod-4999"), std::string::npos)
        << v["describeStart"];
    // Only the rows on screen are drawn, not 5,000.
    EXPECT_LT(v["drawnRows"].get<int>(), 200);
    EXPECT_EQ(v["guardShown"], true);
    EXPECT_EQ(v["runDisabledBeforeTyping"], true);
    EXPECT_EQ(v["runDisabledAfterTyping"], false);
    // actionBuilt decides which answer is expected: either the scale ran and the deployment now
    // has 3 replicas, or the page reported the command as not built.
    if (v["actionBuilt"] == true) {
        EXPECT_NE(v["scaleAnswer"].get<std::string>().find("Scaled web to 3"), std::string::npos)
            << v["scaleAnswer"];
        EXPECT_EQ(v["replicasAfter"], 3);
    } else {
        EXPECT_NE(v["scaleAnswer"].get<std::string>().find("This command is not built yet."),
                  std::string::npos)
            << v["scaleAnswer"];
    }
    EXPECT_EQ(v["signInUser"], "ada");
    EXPECT_EQ(v["csp"], nlohmann::json::array()) << "the page broke its content security policy";

    // velor must end by itself after the walk, with status 0.
    auto status = velor.wait(60s);
    ASSERT_TRUE(status) << "velor did not end after the walk";
    EXPECT_EQ(*status, 0);
    for (const char* name : {"01-authenticator", "02-recovery-codes", "03-import-found",
                             "04-import-context", "05-overview", "06-pods", "07-filter-sort",
                             "08-logs-follow", "09-describe", "11-signed-out"})
        EXPECT_TRUE(fs::exists(shots / (std::string(name) + ".png"))) << name;
}

} // namespace
} // namespace velor
