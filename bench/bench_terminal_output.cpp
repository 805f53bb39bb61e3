// A terminal of the real window printing about 10 MiB (seq) against the same output read from
// a bare pseudo terminal: `velor` under Xvfb with a keyring of its own signs up, imports the
// simulator, opens a local terminal and runs seq; the time until the last line is on screen
// is compared with the time a plain reader of a pseudo terminal takes for the same command.
// Reports the rate as a ratio (goal at least 0.5) and the page's frame gaps meanwhile (goal:
// under 50 ms). Run on demand; needs the desktop program built.
#include <pty.h>
#include <sys/wait.h>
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

// 1 .. 1,449,608 written by seq: 10,485,760 bytes, 10 MiB.
constexpr long lines = 1449608;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Milliseconds for a reader of a fresh pseudo terminal to take the whole output; -1 on failure.
double bare_pty_ms() {
    int master = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 160;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child < 0)
        return -1;
    if (child == 0) {
        const std::string count = std::to_string(lines);
        ::execlp("seq", "seq", "1", count.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    char buffer[16384];
    std::size_t total = 0;
    for (;;) {
        const auto n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the child has gone
        total += static_cast<std::size_t>(n);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("  bare pty: %zu bytes in %.0f ms\n", total, ms);
    return ms;
}

int measure() {
    velor::bench::PodCluster cluster;
    char pattern[] = "/tmp/velor-bench-terminal-XXXXXX";
    if (!::mkdtemp(pattern))
        return 2;
    const fs::path root = pattern;
    for (const char* sub : {"home/.kube", "config", "data", "cache"})
        fs::create_directories(root / sub);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::copy_file(cluster.kubeconfig(), root / "home" / ".kube" / "config");

    const fs::path source = VELOR_SOURCE_DIR;
    const std::string script = "const walk = " + nlohmann::json{{"lines", lines}}.dump() + ";\n" +
                               read_text(source / "tests" / "e2e" / "page_helpers.js") +
                               read_text(source / "bench" / "terminal_output.js");
    velor::test::ProcessOptions options;
    options.env = {
        {"HOME", (root / "home").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"SHELL", "/bin/sh"},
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
        std::printf("bench_terminal_output: no result from the window\n");
        return 1;
    }
    const auto result = nlohmann::json::parse(line->substr(17));
    if (!result.value("ok", false)) {
        std::printf("bench_terminal_output: %s\n", result.dump().c_str());
        return 1;
    }
    const auto& v = result["value"];
    std::printf("bench_terminal_output (%ld lines of seq, 10 MiB)\n", lines);
    std::printf("  window: %s ms, frames %s, frame gap p50 %s ms, p95 %s ms, max %s ms\n",
                v["ms"].dump().c_str(), v["frames"].dump().c_str(), v["frameP50"].dump().c_str(),
                v["frameP95"].dump().c_str(), v["frameMax"].dump().c_str());
    std::printf("  output events in the page: %s, characters per event %s\n",
                v["events"].dump().c_str(), v["charsPerEvent"].dump().c_str());
    const double bare = bare_pty_ms();
    const double window = v["ms"].get<double>();
    if (bare > 0 && window > 0)
        std::printf("  rate ratio (window / bare pty): %.2f (goal >= 0.5)\n", bare / window);
    return 0;
}

} // namespace

int main() {
    if (!fs::exists(VELOR_DESKTOP_BIN)) {
        std::printf("bench_terminal_output: build the desktop program first (target velor)\n");
        return 1;
    }
    return measure();
}
