// One diagnostics rebuild over a cluster of 2,000 and 10,000 pods (a tenth of them in trouble,
// with a Deployment, a Service and a node per hundred pods), three ways:
// - bench_full_rebuild: a fresh engine's first rebuild, every object judged;
// - bench_one_change: a rebuild after one pod changed (the others are remembered), with the
//   ratio of its time to a full rebuild's measured in the same run (one_change_per_full);
// - bench_idle_rebuild: a rebuild with nothing changed (the result equals the last one);
// - bench_idle_tick: an engine tick with nothing changed, which does not rebuild at all.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "diagnostics/rebuild.hpp"
#include "health/settings.hpp"

namespace {

using namespace velor;
using namespace velor::diagnostics;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Pod i sits in namespace ns-(i % 50), carries label app-(i / 100) and runs on node-(i / 100), so
// each app label and each node covers 100 consecutive pods. A broken pod waits in CrashLoopBackOff
// with 9 restarts; a healthy one runs with none.
Json pod(int i, bool broken) {
    std::string name = "pod-" + std::to_string(i);
    std::string ns = "ns-" + std::to_string(i % 50);
    Json state = broken ? Json{{"waiting", {{"reason", "CrashLoopBackOff"}}}}
                        : Json{{"running", {{"startedAt", "2025-01-01T00:00:00Z"}}}};
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata",
             {{"name", name},
              {"namespace", ns},
              {"uid", "uid-" + name},
              {"labels", {{"app", "app-" + std::to_string(i / 100)}}},
              {"ownerReferences", {{{"kind", "ReplicaSet"}, {"name", "rs"}}}}}},
            {"spec",
             {{"nodeName", "node-" + std::to_string(i / 100)},
              {"containers", {{{"name", "app"}, {"image", "registry.test/app:1"}}}}}},
            {"status",
             {{"phase", "Running"},
              {"containerStatuses",
               {{{"name", "app"}, {"restartCount", broken ? 9 : 0}, {"state", state}}}}}}};
}

// A bare object with only apiVersion, kind and metadata; its uid is the kind followed by the name,
// for example "Servicesvc-3".
Json named(const char* api, const char* kind, const std::string& name, const std::string& ns) {
    return {{"apiVersion", api},
            {"kind", kind},
            {"metadata", {{"name", name}, {"namespace", ns}, {"uid", kind + name}}}};
}

struct Cluster {
    // One writer per stream, indexed by pod_stream, deployment_stream, service_stream and
    // node_stream as put receives them.
    std::vector<kube::StoreWriter<kube::WatchedObject>> writers{cached_streams};
    EngineView view;
    std::shared_ptr<health::HealthSettings> health;
    fs::path folder;

    // Every tenth pod (i = 0, 10, 20, ...) is broken: 200 of 2,000 and 1,000 of 10,000. pods / 100
    // Deployments, Services and nodes are added, that is 20 or 100 of each.
    explicit Cluster(int pods) {
        // The folder name carries the pod count, so the two sizes do not share health files.
        folder = fs::temp_directory_path() / ("velor-bench-diag-" + std::to_string(pods));
        health = std::make_shared<health::HealthSettings>(folder / "health.json",
                                                          folder / "health-trend");
        auto put = [&](std::size_t stream, Json json) {
            auto object = std::make_shared<const kube::WatchedObject>(std::move(json), false);
            // The key is the object's own namespace and name; nodes have their namespace member
            // erased before they get here.
            writers[stream].apply(kube::ObjectKey{std::string(object->namespace_()), std::string(object->name())}, object);
        };
        for (int i = 0; i < pods; ++i)
            put(pod_stream, pod(i, i % 10 == 0));
        for (int i = 0; i < pods / 100; ++i) {
            // Deployment app-j and Service svc-j live in ns-(j % 50) and select label app-j, whose
            // 100 pods spread over all 50 namespaces; app-3 is in ns-3, while pods 300 to 399 fall
            // in ns-0 to ns-49.
            std::string ns = "ns-" + std::to_string(i % 50);
            Json d = named("apps/v1", "Deployment", "app-" + std::to_string(i), ns);
            d["spec"] = {
                {"replicas", 2},
                {"template",
                 {{"metadata", {{"labels", {{"app", "app-" + std::to_string(i)}}}}},
                  {"spec",
                   {{"containers", {{{"name", "app"}, {"image", "registry.test/app:1"}}}}}}}}};
            d["status"] = {{"availableReplicas", 2}};
            put(deployment_stream, d);
            Json s = named("v1", "Service", "svc-" + std::to_string(i), ns);
            s["spec"] = {{"selector", {{"app", "app-" + std::to_string(i)}}}};
            put(service_stream, s);
            Json n = named("v1", "Node", "node-" + std::to_string(i), "");
            // named always adds a namespace, so it is removed here to make nodes cluster-wide;
            // each node reports Ready.
            n["metadata"].erase("namespace");
            n["status"] = {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}};
            put(node_stream, n);
        }
        // The view reads through one reader per writer, in stream order, once every object is in
        // place.
        for (auto& w : writers)
            view.caches.push_back(w.reader());
        view.stream_ready.fill(true);
        view.tls_ready = true;
        view.with_health = true;
    }
    // Deletes the health files created under the temporary folder.
    ~Cluster() { fs::remove_all(folder); }
};

common::UtcTime now() {
    // One fixed instant for every rebuild, so judgments that depend on time do not change between
    // iterations.
    return common::UtcTime{1748779200, 0};
}

void bench_full_rebuild(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A new Rebuilder each iteration has nothing remembered, so every object is judged.
        Rebuilder rebuilder("bench", cluster.health);
        benchmark::DoNotOptimize(rebuilder.rebuild(cluster.view, now()));
    }
}

using BenchClock = std::chrono::steady_clock;

double elapsed_ms(BenchClock::time_point since) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - since).count();
}

// The fastest of a few fresh engines' first rebuilds.
double full_rebuild_ms(const Cluster& cluster) {
    // Starts far above any real time, so the first measured rebuild becomes the best.
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        Rebuilder rebuilder("bench", cluster.health);
        auto start = BenchClock::now();
        benchmark::DoNotOptimize(rebuilder.rebuild(cluster.view, now()));
        best = std::min(best, elapsed_ms(start));
    }
    return best;
}

void bench_one_change(benchmark::State& state) {
    int pods = static_cast<int>(state.range(0));
    Cluster cluster(pods);
    // Measured before the timed loop on its own fresh engines, so the ratio compares times taken
    // in the same run.
    double full = full_rebuild_ms(cluster);
    Rebuilder rebuilder("bench", cluster.health);
    // An untimed first rebuild, so the loop's rebuilds have the other objects remembered.
    rebuilder.rebuild(cluster.view, now());
    int round = 0;
    double changed_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Pod 1 gets a new object each iteration with its state flipped: odd rounds healthy, even
        // rounds broken. round also counts the iterations.
        auto changed = std::make_shared<const kube::WatchedObject>(pod(1, ++round % 2 == 0), false);
        cluster.writers[pod_stream].apply(kube::ObjectKey{std::string(changed->namespace_()), std::string(changed->name())},
                                          changed);
        // Only the rebuild is timed; replacing the pod runs with timing paused.
        state.ResumeTiming();
        auto start = BenchClock::now();
        benchmark::DoNotOptimize(rebuilder.rebuild(cluster.view, now()));
        changed_ms += elapsed_ms(start);
    }
    // The mean over rounds, with max guarding against division by zero when no iteration ran. For
    // example, 40 ms over 20 rounds gives 2 ms, and against a full rebuild of 60 ms
    // one_change_per_full is about 0.033.
    double one_change = changed_ms / static_cast<double>(std::max<std::int64_t>(round, 1));
    state.counters["full_ms"] = full;
    state.counters["one_change_ms"] = one_change;
    state.counters["one_change_per_full"] = one_change / full;
}

void bench_idle_rebuild(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    Rebuilder rebuilder("bench", cluster.health);
    // One rebuild first, so the loop's rebuilds find nothing changed.
    rebuilder.rebuild(cluster.view, now());
    for (auto _ : state)
        benchmark::DoNotOptimize(rebuilder.rebuild(cluster.view, now()));
}

// What the engine's 1 s tick does when no watch item came: compare the settings' generation
// and find nothing dirty.
void bench_idle_tick(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    std::uint64_t seen = cluster.health->generation();
    bool dirty = false;
    for (auto _ : state) {
        // The generation compare is the tick's only work here; dirty stays false because no watch
        // item arrives.
        bool reload = cluster.health->generation() != seen;
        benchmark::DoNotOptimize(reload || dirty);
    }
}

BENCHMARK(bench_full_rebuild)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_one_change)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_idle_rebuild)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_idle_tick)->Arg(2000)->Arg(10000)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
