// Pieces of the benchmark programs that run against the cluster simulator: a child process
// measured for wall time and peak memory, and the tests' simulator holding a chosen number of
// pods.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sim.hpp"

extern char** environ;

namespace velor::bench {

struct ChildRun {
    int exit_code = -1;
    double seconds = 0;
    long peak_rss_kib = 0;
};

// Runs the program (looked up on PATH) with stdout sent to /dev/null; its time and peak memory
// are its own, whatever the benchmark program holds.
inline ChildRun run_child(const std::vector<std::string>& argv) {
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
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_rss_kib = usage.ru_maxrss;
    return run;
}

// The simulator without its controllers (nothing changes a pod unless asked), started once per
// benchmark program, with pods of a realistic size spread over 10 namespaces.
class PodCluster {
public:
    PodCluster() : sim_(test::Simulator::start({.args = {"--no-auto-run"}})) {}

    test::Simulator& sim() { return sim_; }
    const std::string& kubeconfig() const { return sim_.kubeconfig(); }
    std::size_t pods() const { return pods_; }

    // Makes the pod count `total`. Pods are only ever added, so cases must ask for their sizes
    // in rising order; false when the cluster already holds more.
    bool hold(std::size_t total) {
        if (total < pods_)
            return false;
        if (total == pods_)
            return true;
        const nlohmann::json body = {{"template", pod_template()},
                                     {"count", total - pods_},
                                     {"prefix", "pod-" + std::to_string(pods_)},
                                     {"namespaces", 10}};
        sim_.admin("POST", "/bulk", body);
        pods_ = total;
        return true;
    }

private:
    static nlohmann::json pod_template() {
        return {{"apiVersion", "v1"},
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
                  {"containerStatuses",
                   {{{"name", "app"}, {"ready", true}, {"restartCount", 0}}}}}}};
    }

    test::Simulator sim_;
    std::size_t pods_ = 0;
};

} // namespace velor::bench
