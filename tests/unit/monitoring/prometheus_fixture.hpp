// A real Prometheus (Debian's prometheus and promtool) on 127.0.0.1 for the metrics tests: a
// small configuration that scrapes itself, a rules file with a firing and a pending alert, and
// three hours of history loaded with `promtool tsdb create-blocks-from openmetrics`. Started
// once per test program and stopped at its end; also the misbehaving peer of
// tests/fakes/prometheus.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/sim.hpp"

namespace velor::monitoring_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Binding port 0 on loopback lets the kernel pick a free port. getsockname reads that port back,
// and closing the socket releases it for Prometheus to bind.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Percent-encodes every byte except letters, digits and -_.~; for example, "sum(x)" becomes
// "sum%28x%29". The 4-byte buffer holds "%XX" and its terminator.
inline std::string url_encode(const std::string& text) {
    std::string out;
    char buffer[4];
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

class Prometheus {
public:
    // The history: demo_requests_total of three series, a sample a minute over three hours
    // that end an hour ago.
    static constexpr int history_minutes = 180;

    // The order matters: the history must be written and promtool finished before Prometheus opens
    // the data folder, and the port must be chosen before writing the config that scrapes it. The
    // folder name carries the process id.
    Prometheus() {
        folder_ = fs::temp_directory_path() / ("velor-prom-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "data");
        port_ = std::to_string(free_port());
        const auto now = static_cast<long>(std::time(nullptr));
        // Rounds down to a whole minute one hour back; for example, now 10000 gives 6400/60*60 =
        // 6360, and the start lies 180 minutes earlier.
        history_end_ = (now - 3600) / 60 * 60;
        history_start_ = history_end_ - history_minutes * 60;
        write_history();
        run_promtool();
        write_config();
        process_ = test::Process::start(
            {"prometheus", "--config.file=" + (folder_ / "prometheus.yml").string(),
             "--storage.tsdb.path=" + (folder_ / "data").string(),
             "--web.listen-address=127.0.0.1:" + port_, "--log.level=error"});
        // Waits first for the API, then for both rules to be evaluated, then for the first
        // self-scrape.
        wait_until([&] { return get("/api/v1/status/buildinfo").contains("data"); });
        wait_until([&] {
            auto alerts = get("/api/v1/alerts")["data"]["alerts"];
            return alerts.size() >= 2;
        });
        // Its first scrape of itself, so that `up` has a series.
        wait_until([&] { return !get("/api/v1/query?query=up")["data"]["result"].empty(); });
    }
    // Stops the process before removing its folder; errors during removal are ignored.
    ~Prometheus() {
        process_.stop();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    const std::string& port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + port_; }
    long history_start() const { return history_start_; }
    long history_end() const { return history_end_; }

    // Prometheus's own HTTP API.
    Json get(const std::string& target) { return test::admin_request(port_, "GET", target); }

private:
    // Retries every 100 ms for up to 60 s. Exceptions from a Prometheus that is not yet listening
    // count as not ready, and the deadline passing throws.
    template <class Pred> void wait_until(Pred pred) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                if (pred())
                    return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("prometheus did not become ready");
    }

    // Writes 181 samples per series, one a minute, with timestamps in seconds. Series s grows by
    // 7(s²+1) a minute from s: series 0 runs 0, 7, 14; series 1 runs 1, 15, 29; series 2 runs 2,
    // 37, 72. # EOF ends the OpenMetrics text.
    void write_history() {
        std::ofstream out(folder_ / "history.om");
        out << "# HELP demo_requests Requests served.\n# TYPE demo_requests counter\n";
        const char* series[] = {"job=\"api\",instance=\"a\"", "job=\"api\",instance=\"b\"",
                                "job=\"web\",instance=\"c\""};
        for (int s = 0; s < 3; ++s)
            for (int m = 0; m <= history_minutes; ++m)
                out << "demo_requests_total{" << series[s] << "} " << (m * (s * s + 1) * 7 + s) << " "
                    << (history_start_ + m * 60) << "\n";
        out << "# EOF\n";
    }

    // Polls until promtool exits, so the blocks are complete before Prometheus starts.
    void run_promtool() {
        auto tool = test::Process::start({"promtool", "tsdb", "create-blocks-from", "openmetrics",
                                          (folder_ / "history.om").string(),
                                          (folder_ / "data").string()});
        while (tool.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Scraping and rule evaluation every second make up and the alerts appear soon after start.
    // DemoPending has a message annotation but no description.
    void write_config() {
        std::ofstream(folder_ / "prometheus.yml")
            << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "rule_files:\n  - rules.yml\n"
               "scrape_configs:\n  - job_name: prometheus\n    static_configs:\n"
               "      - targets: ['127.0.0.1:"
            << port_ << "']\n";
        std::ofstream(folder_ / "rules.yml")
            << "groups:\n  - name: demo\n    rules:\n"
               "      - alert: DemoFiring\n        expr: vector(1)\n"
               "        labels:\n          severity: warning\n"
               "        annotations:\n          summary: Always firing\n"
               "          description: It fires\n"
               "      - alert: DemoPending\n        expr: vector(1)\n        for: 1h\n"
               "        labels:\n          severity: critical\n"
               "        annotations:\n          summary: Pending for an hour\n"
               "          message: Waits its hour\n";
    }

    fs::path folder_;
    std::string port_;
    long history_start_ = 0;
    long history_end_ = 0;
    test::Process process_;
};

// Created on first use and deleted by the stopper's destructor at program exit, which stops
// Prometheus and removes its folder.
inline Prometheus& prometheus() {
    static auto* instance = new Prometheus();
    static struct Stopper {
        ~Stopper() { delete instance; }
    } stopper;
    return *instance;
}

// tests/fakes/prometheus: answers picked by the first path segment.
class FaultyPrometheus {
public:
    // The fake first prints a JSON line holding its port; if no line arrives within 20 s, the
    // start fails.
    FaultyPrometheus() {
        process_ = test::Process::start(
            {"node", std::string(VELOR_SOURCE_DIR) + "/tests/fakes/prometheus/server.js"});
        auto line = process_.read_line(std::chrono::seconds(20));
        if (!line)
            throw std::runtime_error("fake prometheus did not start");
        port_ = std::to_string(Json::parse(*line)["port"].get<int>());
    }
    // The mode becomes the first path segment, which picks the fake's behaviour.
    std::string url(const std::string& mode) const { return "http://127.0.0.1:" + port_ + "/" + mode; }
    // Reads the fake's count of requests open at once, as JSON.
    Json peak() { return test::admin_request(port_, "GET", "/open"); }

private:
    test::Process process_;
    std::string port_;
};

// Started once on first use and shared by every test after that.
inline FaultyPrometheus& faulty_prometheus() {
    static FaultyPrometheus instance;
    return instance;
}

// A Prometheus Service in the simulator, proxied to `target` (none: no endpoints).
inline void plant_prometheus_service(test::Simulator& sim, const std::string& ns,
                                     const std::string& name, const std::string& target) {
    // The Service exposes 9090 named http, the port every test target names.
    sim.seed(Json{{"apiVersion", "v1"},
                  {"kind", "Service"},
                  {"metadata", {{"name", name}, {"namespace", ns}}},
                  {"spec", {{"ports", Json::array({{{"name", "http"}, {"port", 9090}}})}}}});
    // With an empty target the Service exists without a proxy, so calls to it fail to connect.
    if (!target.empty())
        sim.admin("POST", "/proxy",
                  Json{{"kind", "service"},
                       {"namespace", ns},
                       {"name", name},
                       {"port", 9090},
                       {"target", target}});
}

} // namespace velor::monitoring_test
