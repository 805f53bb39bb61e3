// The desktop program end to end: `velor` under Xvfb with its folders in a temporary place,
// the main page calling commands through the bridge, and a picture of the main window kept
// as a test artefact (build/e2e/main-window.png).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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

fs::path make_folder(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(path);
    fs::permissions(path, perms);
    return path;
}

// Fresh folders for one run of `velor`, under the build's artefact folder.
class DesktopEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system("command -v xvfb-run >/dev/null 2>&1"), 0)
            << "xvfb-run is missing: run scripts/setup";
        make_folder(artefacts_, fs::perms::all);
        fs::remove_all(root_);
        make_folder(config_);
        make_folder(data_);
        make_folder(runtime_dir_);
        make_folder(root_ / "home");
    }
    void TearDown() override { fs::remove_all(root_); }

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
        return test::Process::start(
            {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", VELOR_DESKTOP_BIN}, options);
    }

    std::string log_text() const {
        std::string text;
        for (const auto& entry : fs::recursive_directory_iterator(data_)) {
            if (entry.path().extension() == ".log" &&
                entry.path().parent_path().filename() == "logs")
                text += read_file(entry.path());
        }
        return text;
    }

    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    const fs::path artefacts_ = VELOR_E2E_ARTEFACTS;
    const fs::path root_ = artefacts_ / ("run-" + std::to_string(getpid()));
    const fs::path config_ = root_ / "config";
    const fs::path data_ = root_ / "data";
    const fs::path runtime_dir_ = root_ / "runtime";
};

TEST_F(DesktopEndToEnd, TheMainPageCallsCommandsThroughTheBridge) {
    const fs::path screenshot = artefacts_ / "main-window.png";
    fs::remove(screenshot);
    auto opts = options(page_script);
    opts.env.emplace_back("VELOR_E2E_SCREENSHOT", screenshot.string());
    auto velor = start_velor(opts);

    auto line = velor.wait_for_line(
        [](const std::string& l) { return l.starts_with("VELOR_E2E_RESULT "); }, 150s);
    ASSERT_TRUE(line) << "the main page gave no result";
    auto result = nlohmann::json::parse(line->substr(17));
    ASSERT_EQ(result.value("ok", false), true) << result.dump(2);
    const auto& v = result["value"];

    const fs::path& data = data_;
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
    for (const auto& entry : fs::recursive_directory_iterator(config_))
        saved_state |= entry.path().filename() == ".window-state.json";
    EXPECT_TRUE(saved_state);
}

TEST_F(DesktopEndToEnd, ASecondStartHandsOverAndClosingWithoutATrayQuits) {
    auto first = start_velor(options(second_start_script));
    // The running instance listens before it builds its windows.
    const fs::path socket = runtime_dir_ / "io.velor.desktop.instance";
    for (int i = 0; i < 1200 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(socket)) << "the first instance never listened";

    // The second start needs no display of its own: it hands over before any window exists.
    auto second_options = options("");
    second_options.env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    auto second = test::Process::start({VELOR_DESKTOP_BIN}, second_options);
    auto second_status = second.wait(60s);
    ASSERT_TRUE(second_status) << "the second start did not end";
    EXPECT_EQ(*second_status, 0);

    auto handed_over = first.wait_for_line(
        [](const std::string& l) { return l == "VELOR_E2E_SECOND_START"; }, 60s);
    EXPECT_TRUE(handed_over) << "the first instance heard nothing of the second start";
    auto status = first.wait(90s);
    ASSERT_TRUE(status) << "closing the window did not end the program";
    EXPECT_EQ(*status, 0);

    const std::string log = log_text();
    EXPECT_NE(log.find("no system tray: closing the main window quits Velor"), std::string::npos)
        << log;
    // The second start ran no set-up of its own.
    std::size_t starts = 0;
    for (std::size_t at = log.find("Velor started"); at != std::string::npos;
         at = log.find("Velor started", at + 1))
        ++starts;
    EXPECT_EQ(starts, 1u) << log;
}

} // namespace
} // namespace velor
