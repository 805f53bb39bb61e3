// The pod list of a cluster of 50,000 pods in the real window: `velor` under Xvfb with a
// keyring of its own signs up, imports the simulator and opens the pods of every namespace.
// Reports the time from the click to the first rows drawn and to the full count shown, the
// first rows after the window's first view arrived, and the time to draw a scrolled page
// (within the slice held, and far from it, beside the frame time of an idle page). Goals: first rows within 1 s of the first view; a
// scrolled page under 16 ms. Run on demand; needs the desktop program built.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int measure(std::size_t pods) {
    velor::bench::PodCluster cluster;
    cluster.hold(pods);
    char pattern[] = "/tmp/velor-bench-window-XXXXXX";
    if (!::mkdtemp(pattern))
        return 2;
    const fs::path root = pattern;
    for (const char* sub : {"home/.kube", "config", "data", "cache"})
        fs::create_directories(root / sub);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::copy_file(cluster.kubeconfig(), root / "home" / ".kube" / "config");

    const fs::path source = VELOR_SOURCE_DIR;
    const std::string script = "const walk = " + nlohmann::json{{"pods", pods}}.dump() + ";\n" +
                               read_text(source / "tests" / "e2e" / "page_helpers.js") +
                               read_text(source / "bench" / "window_pods.js");
    velor::test::ProcessOptions options;
    options.env = {
        {"HOME", (root / "home").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        // The web engine's sandbox cannot start as root; for this measurement only.
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
        {"VELOR_E2E_TIMEOUT_MS", "900000"},
        {"VELOR_E2E_SCRIPT", script},
    };
    auto velor = velor::test::Process::start(
        {"dbus-run-session", "--", "sh", "-c",
         "printf %s velor-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
         "&& exec xvfb-run -a -s '-screen 0 1600x1000x24' \"$0\"",
         VELOR_DESKTOP_BIN},
        options);
    auto line = velor.wait_for_line(
        [](const std::string& l) { return l.starts_with("VELOR_E2E_RESULT "); }, 900s);
    velor.wait(60s);
    fs::remove_all(root);
    if (!line) {
        std::printf("bench_window_pods/%zu: no result from the window\n", pods);
        return 1;
    }
    const auto result = nlohmann::json::parse(line->substr(17));
    if (!result.value("ok", false)) {
        std::printf("bench_window_pods/%zu: %s\n", pods, result.dump().c_str());
        return 1;
    }
    const auto& v = result["value"];
    std::printf("bench_window_pods/%zu\n", pods);
    for (const auto& [key, value] : v.items())
        std::printf("  %-28s %s\n", key.c_str(), value.dump().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!fs::exists(VELOR_DESKTOP_BIN)) {
        std::printf("bench_window_pods: build the desktop program first (target velor)\n");
        return 1;
    }
    const std::size_t pods = argc > 1 ? std::stoul(argv[1]) : 50000;
    return measure(pods);
}
