// From a pod's JSON text to the compact document a watch keeps, over 2,000 pods of about
// 3.5 KB as an API server writes them (members in its field order, managed fields, a
// last-applied annotation holding escaped JSON):
// - bench_tree_path: nlohmann's parse, the two members dropped from the tree, dump + index;
// - bench_compact_parse: CompactJson::parse dropping the same members while reading;
// - bench_compact_parse_keep_all: the same with nothing dropped;
// - bench_byte_pass: the floor, one memchr pass over every byte of the same texts;
// - bench_ratios: the three timed in the same iterations, by the thread's processor time;
//   `vs_tree` is the parser's throughput divided by the tree path's (above 1.0: faster),
//   `vs_floor` divided by the floor's (1.0 would be as fast as looking at each byte once).
#include <ctime>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/compact_json.hpp"

namespace {

using velor::common::CompactJson;
using velor::common::CompactParseOptions;

// The number of distinct pod texts made once and walked by every case; one iteration reads all of
// them, so its byte count is the sum of their sizes.
constexpr std::size_t pod_count = 2000;

// One pod as the API server sends it; `i` varies names, uids, addresses and times.
std::string pod_text(std::size_t i) {
    // For i = 1000 the prefix counter is 1000 % 997 = 3 and the suffix is hex 3e8, giving
    // "web-00003-7d9f8b6c5d-x03e8"; prefixes repeat every 997 pods, and the hex suffix keeps names
    // distinct.
    const std::string name = fmt::format("web-{:05}-7d9f8b6c5d-x{:04x}", i % 997, i);
    const std::string uid = fmt::format("{:08x}-1f2e-4d3c-9b8a-{:012x}", i * 2654435761u, i);
    // Spreads i over the last three octets; for i = 300 the octets are 1 + 0 = 1, 300 / 256 = 1
    // and 300 % 256 = 44, giving 10.1.1.44.
    const std::string ip = fmt::format("10.{}.{}.{}", 1 + i / 65536 % 200, i / 256 % 256, i % 256);
    // A JSON document already written as the body of a JSON string, with backslash-escaped quotes
    // and an escaped newline, so it goes into the outer text as is and a parser must unescape it
    // to read the annotation's value.
    const std::string applied =
        R"({\"apiVersion\":\"v1\",\"kind\":\"Pod\",\"metadata\":{\"annotations\":{},)"
        R"(\"labels\":{\"app\":\"web\"},\"name\":\")" + name + R"(\",\"namespace\":\"team-)" +
        std::to_string(i % 10) + R"(\"},\"spec\":{\"containers\":[{\"image\":)"
        R"(\"registry.example.com/team/web:1.24.3\",\"name\":\"web\"}]}}\n)";
    return fmt::format(
        R"({{"kind":"Pod","apiVersion":"v1","metadata":{{"name":"{0}","generateName":"web-{4:05}-7d9f8b6c5d-",)"
        R"("namespace":"team-{5}","uid":"{1}","resourceVersion":"{6}","creationTimestamp":"2026-03-01T12:{7:02}:05Z",)"
        R"("labels":{{"app":"web","pod-template-hash":"7d9f8b6c5d","tier":"frontend","release":"stable"}},)"
        R"("annotations":{{"kubectl.kubernetes.io/last-applied-configuration":"{3}",)"
        R"("prometheus.io/scrape":"true","prometheus.io/port":"9090","note":"a \u003cb\u003e tag \u0026 more"}},)"
        R"("ownerReferences":[{{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-{4:05}-7d9f8b6c5d",)"
        R"("uid":"{1}","controller":true,"blockOwnerDeletion":true}}],)"
        R"("managedFields":[{{"manager":"kube-controller-manager","operation":"Update","apiVersion":"v1",)"
        R"("time":"2026-03-01T12:00:05Z","fieldsType":"FieldsV1","fieldsV1":{{"f:metadata":{{"f:generateName":{{}},)"
        R"("f:labels":{{".":{{}},"f:app":{{}},"f:pod-template-hash":{{}}}},"f:ownerReferences":{{".":{{}},)"
        R"("k:{{\"uid\":\"{1}\"}}":{{}}}}}},"f:spec":{{"f:containers":{{"k:{{\"name\":\"web\"}}":{{".":{{}},)"
        R"("f:image":{{}},"f:imagePullPolicy":{{}},"f:name":{{}},"f:ports":{{".":{{}},)"
        R"("k:{{\"containerPort\":8080,\"protocol\":\"TCP\"}}":{{".":{{}},"f:containerPort":{{}},"f:protocol":{{}}}}}},)"
        R"("f:resources":{{}}}}}},"f:dnsPolicy":{{}},"f:restartPolicy":{{}}}}}}}},)"
        R"({{"manager":"kubelet","operation":"Update","apiVersion":"v1","time":"2026-03-01T12:00:09Z",)"
        R"("fieldsType":"FieldsV1","fieldsV1":{{"f:status":{{"f:conditions":{{"k:{{\"type\":\"Ready\"}}":)"
        R"({{".":{{}},"f:lastProbeTime":{{}},"f:lastTransitionTime":{{}},"f:status":{{}},"f:type":{{}}}}}},)"
        R"("f:containerStatuses":{{}},"f:hostIP":{{}},"f:phase":{{}},"f:podIP":{{}},"f:startTime":{{}}}}}},)"
        R"("subresource":"status"}}]}},)"
        R"("spec":{{"containers":[{{"name":"web","image":"registry.example.com/team/web:1.24.3",)"
        R"("ports":[{{"name":"http","containerPort":8080,"protocol":"TCP"}}],)"
        R"("env":[{{"name":"LOG_LEVEL","value":"info"}},{{"name":"CACHE_RATIO","value":"0.75"}}],)"
        R"("resources":{{"limits":{{"cpu":"500m","memory":"256Mi"}},"requests":{{"cpu":"100m","memory":"128Mi"}}}},)"
        R"("terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File",)"
        R"("imagePullPolicy":"IfNotPresent"}}],"restartPolicy":"Always","terminationGracePeriodSeconds":30,)"
        R"("dnsPolicy":"ClusterFirst","serviceAccountName":"default","serviceAccount":"default",)"
        R"("nodeName":"node-{9}","securityContext":{{}},"schedulerName":"default-scheduler",)"
        R"("tolerations":[{{"key":"node.kubernetes.io/not-ready","operator":"Exists","effect":"NoExecute",)"
        R"("tolerationSeconds":300}},{{"key":"node.kubernetes.io/unreachable","operator":"Exists",)"
        R"("effect":"NoExecute","tolerationSeconds":300}}],"priority":0,"enableServiceLinks":true,)"
        R"("preemptionPolicy":"PreemptLowerPriority"}},)"
        R"("status":{{"phase":"Running","conditions":[{{"type":"Initialized","status":"True","lastProbeTime":null,)"
        R"("lastTransitionTime":"2026-03-01T12:00:05Z"}},{{"type":"Ready","status":"True","lastProbeTime":null,)"
        R"("lastTransitionTime":"2026-03-01T12:00:09Z"}},{{"type":"ContainersReady","status":"True",)"
        R"("lastProbeTime":null,"lastTransitionTime":"2026-03-01T12:00:09Z"}},{{"type":"PodScheduled",)"
        R"("status":"True","lastProbeTime":null,"lastTransitionTime":"2026-03-01T12:00:05Z"}}],)"
        R"("hostIP":"192.168.0.{10}","podIP":"{2}","podIPs":[{{"ip":"{2}"}}],"startTime":"2026-03-01T12:00:05Z",)"
        R"("containerStatuses":[{{"name":"web","state":{{"running":{{"startedAt":"2026-03-01T12:00:08Z"}}}},)"
        R"("lastState":{{}},"ready":true,"restartCount":{11},"image":"registry.example.com/team/web:1.24.3",)"
        R"("imageID":"registry.example.com/team/web@sha256:{12:064x}","containerID":"containerd://{12:016x}",)"
        R"("started":true}}],"qosClass":"Burstable"}}}})",
        name, uid, ip, applied, i % 997, i % 10, 100000 + i, i % 60, i, i % 50, i % 250, i % 3,
        i * 11400714819323198485ull);
}

// Built on the first call and kept for the process, so every case reads the same 2,000 texts.
const std::vector<std::string>& pods() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> all;
        for (std::size_t i = 0; i < pod_count; ++i)
            all.push_back(pod_text(i));
        return all;
    }();
    return texts;
}

// The bytes of one pass over all pods; run_path calls it before its timed loop, so that first call
// also builds the texts.
std::int64_t total_bytes() {
    std::int64_t bytes = 0;
    for (const auto& text : pods())
        bytes += static_cast<std::int64_t>(text.size());
    return bytes;
}

// Each path names members from the document root: metadata.managedFields, and one key of
// metadata.annotations. They match the two erasures in tree_path, so both paths end with the same
// members.
const CompactParseOptions& kube_drops() {
    static const CompactParseOptions options = [] {
        CompactParseOptions o;
        o.drop_members = {{"metadata", "managedFields"},
                          {"metadata", "annotations",
                           "kubectl.kubernetes.io/last-applied-configuration"}};
        return o;
    }();
    return options;
}

// Today's path: a tree, the members dropped from it, then its dump indexed.
std::size_t tree_path(const std::string& text) {
    // The whole text becomes a tree first, so the two dropped members are still read and allocated
    // before they are erased.
    auto tree = nlohmann::json::parse(text);
    // A non-const operator[] inserts a null member when the key is absent; the generated pods
    // always have metadata and annotations, so here it only looks them up.
    auto& metadata = tree["metadata"];
    metadata.erase("managedFields");
    metadata["annotations"].erase("kubectl.kubernetes.io/last-applied-configuration");
    // Builds the compact document from the pruned tree, so this path ends in the same kind of
    // object as compact_parse.
    CompactJson doc(tree);
    // The size is returned so that each step's result feeds a sum the optimiser cannot drop.
    return doc.memory_bytes();
}

std::size_t compact_parse(const std::string& text, const CompactParseOptions& options) {
    auto doc = CompactJson::parse(text, options);
    // A pod that fails to parse ends the program, rather than letting a fast error return be timed
    // as a parse.
    if (!doc)
        std::abort();
    return doc->memory_bytes();
}

// The floor: every byte looked at once, by the fastest search there is.
std::size_t byte_pass(const std::string& text) {
    std::size_t quotes = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    // memchr is given only the bytes left after the last hit, and p steps past each quote it
    // finds. When no quote remains it returns null and the loop ends; for {"a":"b"} the count is
    // 4.
    while ((p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p))))) {
        ++quotes;
        ++p;
    }
    // The count is returned only so that the pass cannot be optimised away.
    return quotes;
}

// The processor time of this thread, so that the ratios hold on a loaded machine too.
double thread_seconds() {
    timespec now{};
    // CLOCK_THREAD_CPUTIME_ID advances only while this thread runs, not while it waits for a
    // processor.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // For example, tv_sec 3 and tv_nsec 250000000 give 3.25 seconds.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Every pod through `step`; the thread's processor time it took.
template <class Step> double run_all(Step step) {
    const double start = thread_seconds();
    // The results of all steps are summed and handed to DoNotOptimize, so the compiler keeps every
    // call.
    std::size_t sum = 0;
    for (const auto& text : pods())
        sum += step(text);
    benchmark::DoNotOptimize(sum);
    return thread_seconds() - start;
}

// Each iteration is one pass over all pods; the library's own clock times it, and the processor
// time that run_all returns is dropped here.
template <class Step> void run_path(benchmark::State& state, Step step) {
    const std::int64_t bytes = total_bytes();
    for (auto _ : state)
        run_all(step);
    state.SetBytesProcessed(state.iterations() * bytes);
    // kIsRate divides the pod count by the measured time; 3 iterations of 2,000 pods in 1.5 s give
    // 4,000 pods/s.
    state.counters["pods_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * pod_count), benchmark::Counter::kIsRate);
}

void bench_tree_path(benchmark::State& state) { run_path(state, tree_path); }
void bench_compact_parse(benchmark::State& state) {
    run_path(state, [](const std::string& text) { return compact_parse(text, kube_drops()); });
}
void bench_compact_parse_keep_all(benchmark::State& state) {
    // Default options, for the case with nothing dropped. keep outlives run_path, so the lambda's
    // reference to it stays valid throughout.
    const CompactParseOptions keep;
    run_path(state, [&keep](const std::string& text) { return compact_parse(text, keep); });
}
void bench_byte_pass(benchmark::State& state) { run_path(state, byte_pass); }

void bench_ratios(benchmark::State& state) {
    double tree = 0, parse = 0, floor = 0;
    for (auto _ : state) {
        // The three paths run back to back in each iteration, so a change in machine load hits all
        // three alike and their sums stay comparable.
        tree += run_all(tree_path);
        const double seconds =
            run_all([](const std::string& text) { return compact_parse(text, kube_drops()); });
        parse += seconds;
        floor += run_all(byte_pass);
        // With manual time, only the parser's processor time is the iteration's time; the other
        // two paths serve the ratios.
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
    // Both ratios divide summed times, which is the inverse of throughput. For example, tree 6.0 s
    // and parse 1.5 s over the 20 iterations give vs_tree 4.0, and a floor of 0.3 s gives vs_floor
    // 0.2.
    state.counters["vs_tree"] = tree / parse;
    state.counters["vs_floor"] = floor / parse;
    // The mean size of one pod's text in bytes.
    state.counters["pod_bytes"] = static_cast<double>(total_bytes()) / pod_count;
}

BENCHMARK(bench_tree_path)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_compact_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_compact_parse_keep_all)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_byte_pass)->Unit(benchmark::kMillisecond);
// Fixed at 20 iterations, so every run sums the same amount of work into the ratios.
BENCHMARK(bench_ratios)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
