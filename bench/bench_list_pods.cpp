// Listing every pod of a large cluster: our paged list (pages of 500, each answer split into
// items as it streams, every object sanitised and kept for the result) against
// `kubectl get pods -A -o json`, both on the same cluster simulator with 10,000 and 50,000 pods.
// Each side runs in a child process so that its peak memory is its own. The counters
// "time_ratio" and "rss_ratio" are ours divided by kubectl's (below 1.0: we are better).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spawn.h>

#include "common/json_write.hpp"
#include "kube/connect.hpp"
#include "kube/list.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace {

using namespace velor;
using Json = nlohmann::json;

std::string self_path;

struct ChildRun {
    int exit_code = -1;
    double seconds = 0;
    long peak_rss_kib = 0;
};

// Runs the program with stdout sent to /dev/null and reports its time and peak memory.
ChildRun run_child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    ChildRun run;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_rss_kib = usage.ru_maxrss;
    return run;
}

// The cluster simulator of the tests, started once with its own kubeconfig.
class Simulator {
public:
    Simulator() {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> argv = {"node",
                                         std::string(VELOR_SOURCE_DIR) + "/tests/sim/sim.js",
                                         "--no-auto-run", "--keep-stdin-open"};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0)
            throw std::runtime_error("node did not start");
        stdout_ = fdopen(out[0], "r");
        char line[4096] = {};
        if (!fgets(line, sizeof line, stdout_))
            throw std::runtime_error("simulator did not start");
        auto info = Json::parse(line);
        admin_url_ = info.at("adminUrl").get<std::string>();
        kubeconfig_ = info.at("kubeconfig").get<std::string>();
    }
    ~Simulator() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        fclose(stdout_);
    }

    const std::string& kubeconfig() const { return kubeconfig_; }

    // Makes the pod count `total` (spread over 10 namespaces); pods are only ever added.
    void grow_to(runtime::Runtime& rt, std::size_t total) {
        if (total <= pods_)
            return;
        const Json pod = {
            {"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata",
             {{"namespace", "bench"},
              {"labels", {{"app", "bench"}, {"tier", "web"}}},
              {"annotations", {{"kubectl.kubernetes.io/last-applied-configuration", "{}"}}}}},
            {"spec",
             {{"nodeName", "node-1"},
              {"containers",
               {{{"name", "app"},
                 {"image", "registry.example.com/team/app:1.2.3"},
                 {"ports", {{{"containerPort", 8080}, {"protocol", "TCP"}}}},
                 {"resources",
                  {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}},
                   {"limits", {{"cpu", "500m"}, {"memory", "256Mi"}}}}}}}}}},
            {"status",
             {{"phase", "Running"},
              {"podIP", "10.1.2.3"},
              {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
              {"containerStatuses", {{{"name", "app"}, {"ready", true}, {"restartCount", 0}}}}}}};
        const Json body = {{"template", pod},
                           {"count", total - pods_},
                           {"prefix", "pod-" + std::to_string(pods_)},
                           {"namespaces", 10}};
        auto client = net::HttpClient::build({}).value();
        auto task = [](net::HttpClient c, std::string url,
                       std::string text) -> boost::asio::awaitable<bool> {
            net::Request request{.method = "POST", .url = url};
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = std::move(text);
            auto response = co_await c.send(std::move(request));
            co_return response.ok() && response->status == 200;
        };
        if (!boost::asio::co_spawn(rt.executor(), task(client, admin_url_ + "/bulk", body.dump()),
                                   boost::asio::use_future)
                 .get())
            throw std::runtime_error("seeding pods failed");
        pods_ = total;
    }

private:
    pid_t pid_ = -1;
    FILE* stdout_ = nullptr;
    std::string admin_url_;
    std::string kubeconfig_;
    std::size_t pods_ = 0;
};

kubeconfig::SingleContextKubeconfig read_kubeconfig(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = Json::parse(text.str());
    return kubeconfig::SingleContextKubeconfig(
        {doc["clusters"][0]["name"], doc["clusters"][0]["cluster"]},
        {doc["users"][0]["name"], doc["users"][0]["user"]},
        {doc["contexts"][0]["name"], doc["contexts"][0]["context"]});
}

// The child side: every pod through the paged list, kept and written as one JSON array.
int list_all_pods(const std::string& kubeconfig_path) {
    runtime::Runtime rt(2, 1);
    auto kubeconfig = read_kubeconfig(kubeconfig_path);
    auto task = [](const kubeconfig::SingleContextKubeconfig& config)
        -> boost::asio::awaitable<std::size_t> {
        const std::chrono::milliseconds read_timeout = std::chrono::seconds(300);
        auto client =
            co_await kube::connect_cluster(config, read_timeout, config.current_context(), true);
        if (!client.ok())
            co_return 0;
        std::vector<Json> pods;
        const kube::WatchTarget target{"", "v1", "Pod", "pods", true};
        const kube::ListQuery all;
        const std::function<void(Json)> keep = [&pods](Json pod) {
            pods.push_back(std::move(pod));
        };
        auto listed = co_await kube::list_all_objects(*client, target, all, keep);
        if (!listed.ok())
            co_return 0;
        std::string out = "[";
        for (const auto& pod : pods) {
            if (out.size() > 1)
                out += ',';
            out += common::write_compact(pod);
        }
        out += ']';
        std::fwrite(out.data(), 1, out.size(), stdout);
        co_return pods.size();
    };
    auto count =
        boost::asio::co_spawn(rt.executor(), task(kubeconfig), boost::asio::use_future).get();
    std::fprintf(stderr, "listed %zu pods\n", count);
    return count > 0 ? 0 : 1;
}

void bench_list(benchmark::State& state) {
    static runtime::Runtime rt(2, 1);
    static Simulator sim;
    const auto total = static_cast<std::size_t>(state.range(0));
    sim.grow_to(rt, total);
    double ours = 0, theirs = 0;
    long ours_rss = 0, theirs_rss = 0;
    for (auto _ : state) {
        auto mine = run_child({self_path, "--list-pods", sim.kubeconfig()});
        if (mine.exit_code != 0)
            state.SkipWithError("our list failed");
        state.SetIterationTime(mine.seconds);
        auto kubectl = run_child(
            {"kubectl", "--kubeconfig", sim.kubeconfig(), "get", "pods", "-A", "-o", "json"});
        if (kubectl.exit_code != 0)
            state.SkipWithError("kubectl failed");
        ours += mine.seconds;
        theirs += kubectl.seconds;
        ours_rss = std::max(ours_rss, mine.peak_rss_kib);
        theirs_rss = std::max(theirs_rss, kubectl.peak_rss_kib);
    }
    state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
    state.counters["kubectl_s"] = theirs / static_cast<double>(state.iterations());
    state.counters["ours_MiB"] = static_cast<double>(ours_rss) / 1024.0;
    state.counters["kubectl_MiB"] = static_cast<double>(theirs_rss) / 1024.0;
    state.counters["time_ratio"] = ours / theirs;
    state.counters["rss_ratio"] = static_cast<double>(ours_rss) / static_cast<double>(theirs_rss);
}

BENCHMARK(bench_list)
    ->Arg(10000)
    ->Arg(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    self_path = argv[0];
    if (argc == 3 && std::strcmp(argv[1], "--list-pods") == 0)
        return list_all_pods(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
