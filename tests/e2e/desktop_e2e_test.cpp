// The desktop program end to end: `velor` under Xvfb with its folders in a temporary place,
// the main page calling commands through the bridge, and a picture of the main window kept
// as a test artefact (build/e2e/main-window.png).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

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
try { Object.prototype.injected = 1; } catch { /* frozen: refused */ }
return {
  info, clusters, unknown, closedShellKey,
  shownVersion: document.querySelector("[data-testid=version]")?.textContent ?? null,
  shownLogDir: document.querySelector("[data-testid=log-dir]")?.textContent ?? null,
  emptyState: document.body.textContent.includes("No clusters yet"),
  frozen: Object.isFrozen(Object.prototype) && !("injected" in {}),
  csp: window.__velorCsp,
  title: document.title,
};
)js";

fs::path make_folder(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(path);
    fs::permissions(path, perms);
    return path;
}

TEST(DesktopEndToEnd, TheMainPageCallsCommandsThroughTheBridge) {
    ASSERT_EQ(std::system("command -v xvfb-run >/dev/null 2>&1"), 0)
        << "xvfb-run is missing: run scripts/setup";
    const fs::path artefacts = VELOR_E2E_ARTEFACTS;
    make_folder(artefacts, fs::perms::all);
    const fs::path root = artefacts / ("run-" + std::to_string(getpid()));
    fs::remove_all(root);
    const fs::path config = make_folder(root / "config");
    const fs::path data = make_folder(root / "data");
    const fs::path runtime_dir = make_folder(root / "runtime");
    const fs::path home = make_folder(root / "home");
    const fs::path screenshot = artefacts / "main-window.png";
    fs::remove(screenshot);

    test::ProcessOptions options;
    options.env = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", config.string()},
        {"XDG_DATA_HOME", data.string()},
        {"XDG_RUNTIME_DIR", runtime_dir.string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        // The web engine's sandbox cannot start as root; these are for this test only.
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
        {"VELOR_E2E_SCRIPT", page_script},
        {"VELOR_E2E_SCREENSHOT", screenshot.string()},
        {"VELOR_E2E_TIMEOUT_MS", "120000"},
    };
    auto velor = test::Process::start(
        {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", VELOR_DESKTOP_BIN}, options);

    auto line = velor.wait_for_line(
        [](const std::string& l) { return l.starts_with("VELOR_E2E_RESULT "); }, 150s);
    ASSERT_TRUE(line) << "the main page gave no result";
    auto result = nlohmann::json::parse(line->substr(17));
    ASSERT_EQ(result.value("ok", false), true) << result.dump(2);
    const auto& v = result["value"];

    EXPECT_EQ(v["info"]["version"], "1.9.0");
    const std::string log_dir = v["info"]["logDir"];
    EXPECT_TRUE(log_dir.starts_with(data.string())) << log_dir;
    EXPECT_TRUE(log_dir.ends_with("/logs")) << log_dir;
    EXPECT_EQ(v["shownVersion"], "1.9.0");
    EXPECT_EQ(v["shownLogDir"], "Logs: " + log_dir);
    // No cluster is registered in a fresh folder: the list is empty and the page says so.
    EXPECT_EQ(v["clusters"], nlohmann::json({{"ok", nlohmann::json::array()}})) << v["clusters"];
    EXPECT_EQ(v["emptyState"], true);
    EXPECT_EQ(v["unknown"]["error"], "Command no_such_command not allowed by ACL");
    EXPECT_EQ(v["closedShellKey"]["error"], "Command plugin:window|hide not allowed by ACL");
    EXPECT_EQ(v["frozen"], true);
    EXPECT_EQ(v["csp"], nlohmann::json::array()) << "the page broke its content security policy";
    EXPECT_EQ(v["title"], "Velor");

    auto shot = velor.wait_for_line(
        [](const std::string& l) { return l.starts_with("VELOR_E2E_SCREENSHOT "); }, 60s);
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->starts_with("VELOR_E2E_SCREENSHOT saved")) << *shot;
    auto status = velor.wait(60s);
    ASSERT_TRUE(status) << "velor did not end after the test script";
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(fs::exists(screenshot));
    EXPECT_GT(fs::file_size(screenshot), 10'000u);

    // The window state is kept for the next start, in the configuration folder.
    bool saved_state = false;
    for (const auto& entry : fs::recursive_directory_iterator(config))
        saved_state |= entry.path().filename() == ".window-state.json";
    EXPECT_TRUE(saved_state);
    fs::remove_all(root);
}

} // namespace
} // namespace velor
