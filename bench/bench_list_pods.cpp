// Every pod of a large cluster (the cluster simulator with 10,000 and 50,000 pods), four ways:
// - bench_list: our paged list (pages of 500, each answer split into items as it streams,
//   every object sanitised and kept) against `kubectl get pods -A -o json`;
// - bench_watch: the initial snapshot of a shared watch of all pods against the same kubectl
//   run. In both comparisons each side runs in a child process so that its peak memory is its
//   own; "time_ratio" and "rss_ratio" are ours divided by kubectl's (below 1.0: we are better);
// - bench_live_reset: the resource_watch command through the dispatcher, from the call to the
//   end of the reset on the page;
// - bench_live_churn: that live list while the simulator changes 5,000 pods a second: the
//   changed objects the page receives a second, next to the changes the simulator made, and
//   the lag from each change to its arrival on the page;
// - bench_floor: the same list pages fetched by a client that only reads their bytes, the
//   transfer itself; the other cases report "floor_ratio", their time divided by it;
// - bench_informer: the informer of the Kubernetes JavaScript client filling its cache, against
//   our shared watch's first snapshot ("time_ratio", "rss_ratio": ours divided by the informer's).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "common/json_write.hpp"
#include "kube/client.hpp"
#include "kube/connect.hpp"
#include "kube/list.hpp"
#include "kube/runtime.hpp"
#include "kube/shared.hpp"
#include "lib.hpp"
#include "runtime/runtime.hpp"
#include "shell.hpp"
#include "support/app/test_shell.hpp"
#include "unit/clusters/signed_in.hpp"

namespace {

using namespace velor;
using Json = nlohmann::json;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string self_path;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

kube::WatchTarget all_pods() {
    return {"", "v1", "Pod", "pods", true};
}

bench::PodCluster& pod_cluster() {
    static bench::PodCluster cluster;
    return cluster;
}

// The cluster holds the case's pod count; false (the case skipped) when it cannot.
bool hold_pods(benchmark::State& state) {
    if (pod_cluster().hold(static_cast<std::size_t>(state.range(0))))
        return true;
    state.SkipWithError("the simulator holds more pods than this case asks for");
    return false;
}

// ---- the child side of a comparison ----

// A JSON array text, built one element at a time.
struct ArrayText {
    std::string text = "[";
    std::size_t count = 0;

    void add(std::string_view element) {
        if (count++ > 0)
            text += ',';
        text += element;
    }
};

// Collects every pod of the cluster through one client; none on a failure.
using PodCollector =
    std::function<awaitable<std::optional<ArrayText>>(const kube::KubeClient& client)>;

awaitable<std::optional<ArrayText>> collect_by_list(const kube::KubeClient& client) {
    std::vector<std::string> pods;
    const kube::WatchTarget target = all_pods();
    const kube::ListQuery everything;
    const std::function<void(std::string)> keep = [&pods](std::string pod) {
        pods.push_back(std::move(pod));
    };
    auto listed = co_await kube::list_all_objects(client, target, everything, keep);
    if (!listed.ok()) {
        std::fprintf(stderr, "list failed: %s\n", listed.error().serialize_compact().c_str());
        co_return std::nullopt;
    }
    ArrayText out;
    for (const auto& pod : pods)
        out.add(pod);
    co_return out;
}

// The shared watch as the application joins it (the cluster runtime's registry), read until
// its initial snapshot is complete.
awaitable<std::optional<ArrayText>> collect_by_shared_watch(const kube::KubeClient& client) {
    kube::ClusterRuntime cluster;
    auto executor = co_await boost::asio::this_coro::executor;
    const kube::WatchTarget target = all_pods();
    const std::vector<std::string> cluster_wide;
    auto subscription = kube::join_shared_watch(cluster.shared_watches(), executor, "bench",
                                                client, target, cluster_wide);
    std::vector<kube::ObjectRef> pods;
    for (bool complete = false; !complete;) {
        auto event = co_await subscription.next();
        switch (event.kind) {
        case kube::WatchEventKind::Init: // a snapshot (again, after a lag) starts over
            pods.clear();
            break;
        case kube::WatchEventKind::InitApply:
            pods.push_back(std::move(event.object));
            break;
        case kube::WatchEventKind::InitDone:
            complete = true;
            break;
        case kube::WatchEventKind::Error:
            std::fprintf(stderr, "watch failed: %s\n",
                         event.error ? event.error->serialize_compact().c_str() : "");
            co_return std::nullopt;
        default: // live changes before the snapshot is done belong to no snapshot
            break;
        }
    }
    ArrayText out;
    for (const auto& pod : pods)
        if (const auto text = pod->sanitized_text())
            out.add(*text);
    co_return out;
}

// The transfer floor: every page of all pods read as bytes, nothing parsed; only the continue
// token is looked for, in the page's first and last bytes where the list metadata stands.
awaitable<std::optional<std::size_t>> fetch_pod_pages(const kube::KubeClient& client) {
    constexpr std::size_t edge = 8192;
    constexpr std::string_view marker = "\"continue\":\"";
    std::size_t bytes = 0;
    std::optional<std::string> next;
    do {
        kube::KubeRequest request;
        request.path = "/api/v1/pods";
        request.query = {{"limit", std::to_string(kube::list_page_size)}};
        if (next)
            request.query.emplace_back("continue", *next);
        auto stream = co_await client.request_stream(std::move(request));
        if (!stream.ok())
            co_return std::nullopt;
        std::string head, tail;
        for (;;) {
            auto chunk = co_await stream->next_chunk();
            if (!chunk.ok())
                co_return std::nullopt;
            if (!chunk.value())
                break;
            const std::string& bytes_read = *chunk.value();
            bytes += bytes_read.size();
            if (head.size() < edge)
                head.append(bytes_read, 0, std::min(bytes_read.size(), edge - head.size()));
            tail += bytes_read;
            if (tail.size() > edge)
                tail.erase(0, tail.size() - edge);
        }
        next.reset();
        for (const std::string* part : {&head, &tail}) {
            auto at = part->find(marker);
            if (at == std::string::npos)
                continue;
            at += marker.size();
            auto end = part->find('"', at);
            if (end != std::string::npos && end > at)
                next = part->substr(at, end - at);
            break;
        }
    } while (next);
    co_return bytes;
}

struct ChildMode {
    const char* flag;
    PodCollector collect;
};

const std::vector<ChildMode>& child_modes() {
    static const std::vector<ChildMode> modes = {{"--list-pods", collect_by_list},
                                                 {"--watch-pods", collect_by_shared_watch}};
    return modes;
}

kubeconfig::SingleContextKubeconfig read_kubeconfig(const std::string& path) {
    auto doc = Json::parse(read_text(path));
    return kubeconfig::SingleContextKubeconfig(
        {doc["clusters"][0]["name"], doc["clusters"][0]["cluster"]},
        {doc["users"][0]["name"], doc["users"][0]["user"]},
        {doc["contexts"][0]["name"], doc["contexts"][0]["context"]});
}

// Connects to the kubeconfig's cluster and reads every page of all pods as bytes.
int fetch_all_pods(const std::string& kubeconfig_path) {
    runtime::Runtime rt(2, 1);
    auto kubeconfig = read_kubeconfig(kubeconfig_path);
    auto task = [](const kubeconfig::SingleContextKubeconfig& config)
        -> awaitable<std::optional<std::size_t>> {
        const std::chrono::milliseconds read_timeout = std::chrono::seconds(300);
        auto client =
            co_await kube::connect_cluster(config, read_timeout, config.current_context(), true);
        if (!client.ok())
            co_return std::nullopt;
        co_return co_await fetch_pod_pages(*client);
    };
    auto bytes =
        boost::asio::co_spawn(rt.executor(), task(kubeconfig), boost::asio::use_future).get();
    if (!bytes || *bytes == 0)
        return 1;
    std::fprintf(stderr, "%zu bytes\n", *bytes);
    return 0;
}

// Connects to the kubeconfig's cluster, collects every pod and writes them to stdout as one
// JSON array.
int write_all_pods(const std::string& kubeconfig_path, const PodCollector& collect) {
    runtime::Runtime rt(2, 1);
    auto kubeconfig = read_kubeconfig(kubeconfig_path);
    auto task = [](const kubeconfig::SingleContextKubeconfig& config,
                   const PodCollector& collect) -> awaitable<std::optional<ArrayText>> {
        const std::chrono::milliseconds read_timeout = std::chrono::seconds(300);
        auto client =
            co_await kube::connect_cluster(config, read_timeout, config.current_context(), true);
        if (!client.ok())
            co_return std::nullopt;
        co_return co_await collect(*client);
    };
    auto pods =
        boost::asio::co_spawn(rt.executor(), task(kubeconfig, collect), boost::asio::use_future)
            .get();
    if (!pods || pods->count == 0)
        return 1;
    pods->text += ']';
    std::fwrite(pods->text.data(), 1, pods->text.size(), stdout);
    std::fprintf(stderr, "%zu pods\n", pods->count);
    return 0;
}

// ---- what a cached pod costs ----

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Joins the shared watch of all pods and, once its snapshot is complete, writes to
// `report_path` the resident memory the cache added and the pods' compact text, as JSON.
int hold_all_pods(const std::string& kubeconfig_path, const std::string& report_path) {
    runtime::Runtime rt(2, 1);
    auto kubeconfig = read_kubeconfig(kubeconfig_path);
    auto task = [](const kubeconfig::SingleContextKubeconfig& config) -> awaitable<std::optional<Json>> {
        const std::chrono::milliseconds read_timeout = std::chrono::seconds(300);
        auto client =
            co_await kube::connect_cluster(config, read_timeout, config.current_context(), true);
        if (!client.ok())
            co_return std::nullopt;
        kube::ClusterRuntime cluster;
        auto executor = co_await boost::asio::this_coro::executor;
        const kube::WatchTarget target = all_pods();
        const std::vector<std::string> cluster_wide;
        malloc_trim(0);
        const long before = resident_bytes();
        auto subscription = kube::join_shared_watch(cluster.shared_watches(), executor, "bench",
                                                    *client, target, cluster_wide);
        std::vector<kube::ObjectRef> pods;
        for (bool complete = false; !complete;) {
            auto event = co_await subscription.next();
            if (event.kind == kube::WatchEventKind::Init)
                pods.clear();
            else if (event.kind == kube::WatchEventKind::InitApply)
                pods.push_back(std::move(event.object));
            else if (event.kind == kube::WatchEventKind::InitDone)
                complete = true;
            else if (event.kind == kube::WatchEventKind::Error)
                co_return std::nullopt;
        }
        malloc_trim(0);
        const long held = resident_bytes() - before;
        double text = 0;
        for (const auto& pod : pods)
            if (const auto t = pod->sanitized_text())
                text += static_cast<double>(t->size());
        co_return Json{{"pods", pods.size()}, {"held_bytes", held}, {"text_bytes", text}};
    };
    auto report = boost::asio::co_spawn(rt.executor(), task(kubeconfig), boost::asio::use_future).get();
    if (!report)
        return 1;
    std::ofstream(report_path) << report->dump();
    return 0;
}

// Resident memory per cached pod next to its compact text (the goal: at most twice).
void bench_cached_pod(benchmark::State& state) {
    if (!hold_pods(state))
        return;
    const std::string report_path = "/tmp/velor-bench-cached-pod.json";
    Json report;
    for (auto _ : state) {
        auto run = bench::run_child({self_path, "--hold-pods", pod_cluster().kubeconfig(), report_path});
        if (run.exit_code != 0) {
            state.SkipWithError("the cache could not be filled");
            return;
        }
        state.SetIterationTime(run.seconds);
        report = Json::parse(read_text(report_path));
    }
    std::remove(report_path.c_str());
    const double pods = report.at("pods").get<double>();
    const double held = report.at("held_bytes").get<double>() / pods;
    const double text = report.at("text_bytes").get<double>() / pods;
    state.counters["held_bytes_per_pod"] = held;
    state.counters["text_bytes_per_pod"] = text;
    state.counters["held_per_text"] = held / text;
}

// ---- the transfer floor and the comparisons with peers ----

// The floor's mean time at each pod count, measured by bench_floor earlier in the same run.
std::map<std::size_t, double>& floor_seconds() {
    static std::map<std::size_t, double> floors;
    return floors;
}

void report_floor_ratio(benchmark::State& state, double seconds) {
    auto floor = floor_seconds().find(pod_cluster().pods());
    if (floor != floor_seconds().end() && floor->second > 0)
        state.counters["floor_ratio"] = seconds / floor->second;
}

void bench_floor(benchmark::State& state) {
    if (!hold_pods(state))
        return;
    double total = 0;
    for (auto _ : state) {
        auto run = bench::run_child({self_path, "--fetch-pods", pod_cluster().kubeconfig()});
        if (run.exit_code != 0) {
            state.SkipWithError("the byte reader failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        total += run.seconds;
    }
    if (state.iterations() == 0)
        return;
    const double mean = total / static_cast<double>(state.iterations());
    floor_seconds()[pod_cluster().pods()] = mean;
    state.counters["floor_s"] = mean;
}

// Ours (this program in the child mode `flag`) and a peer program in turn, each iteration;
// the iteration time is ours.
void compare_with_peer(benchmark::State& state, const char* flag,
                       const std::vector<std::string>& peer, const std::string& peer_name) {
    if (!hold_pods(state))
        return;
    const auto& kubeconfig = pod_cluster().kubeconfig();
    double ours = 0, theirs = 0;
    long ours_rss = 0, theirs_rss = 0;
    for (auto _ : state) {
        auto mine = bench::run_child({self_path, flag, kubeconfig});
        if (mine.exit_code != 0) {
            state.SkipWithError("our side failed");
            break;
        }
        state.SetIterationTime(mine.seconds);
        auto other = bench::run_child(peer);
        if (other.exit_code != 0) {
            state.SkipWithError((peer_name + " failed").c_str());
            break;
        }
        ours += mine.seconds;
        theirs += other.seconds;
        ours_rss = std::max(ours_rss, mine.peak_rss_kib);
        theirs_rss = std::max(theirs_rss, other.peak_rss_kib);
    }
    if (state.iterations() == 0 || theirs == 0)
        return;
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / iterations;
    state.counters[peer_name + "_s"] = theirs / iterations;
    state.counters["ours_MiB"] = static_cast<double>(ours_rss) / 1024.0;
    state.counters[peer_name + "_MiB"] = static_cast<double>(theirs_rss) / 1024.0;
    state.counters["time_ratio"] = ours / theirs;
    state.counters["rss_ratio"] = static_cast<double>(ours_rss) / static_cast<double>(theirs_rss);
    report_floor_ratio(state, ours / iterations);
}

std::vector<std::string> kubectl_get_pods() {
    return {"kubectl", "--kubeconfig", pod_cluster().kubeconfig(), "get", "pods", "-A", "-o", "json"};
}

void bench_list(benchmark::State& state) {
    compare_with_peer(state, "--list-pods", kubectl_get_pods(), "kubectl");
}

void bench_watch(benchmark::State& state) {
    compare_with_peer(state, "--watch-pods", kubectl_get_pods(), "kubectl");
}

void bench_informer(benchmark::State& state) {
    const std::string script = std::string(VELOR_SOURCE_DIR) + "/bench/peers/informer.js";
    compare_with_peer(state, "--watch-pods", {"node", script, pod_cluster().kubeconfig()},
                      "informer");
}

// ---- live lists through the dispatcher ----

// The application headless, a user signed in and the simulator imported as a cluster, as the
// live-list command tests set it up.
class LiveApp {
public:
    explicit LiveApp(const std::string& kubeconfig_path) {
        test::sign_in();
        auto session =
            call("kubeconfig_inspect",
                 {{"source", {{"kind", "pasted"}, {"text", read_text(kubeconfig_path)}}}})
                .at("sessionId");
        cluster_id_ = call("clusters_import",
                           {{"sessionId", session},
                            {"items", Json::array({{{"context", "sim"},
                                                    {"name", "Bench"},
                                                    {"environment", "test"}}})}})
                          .at(0)
                          .at("id");
    }
    ~LiveApp() { test::sign_out(); }

    Json call(std::string_view name, Json args) {
        auto result = harness_.call(name, std::move(args));
        if (result.kind != CallResult::Kind::resolved)
            throw std::runtime_error(std::string(name) + ": " + result.text);
        return Json::parse(result.text);
    }

    // Opens the live list of every pod with its events going to `page`; the subscription id.
    std::uint32_t watch_all_pods(std::shared_ptr<Page> page) {
        const auto target = all_pods();
        Json args = {{"id", cluster_id_},
                     {"target",
                      {{"group", target.group},
                       {"version", target.version},
                       {"kind", target.kind},
                       {"plural", target.plural},
                       {"namespaced", target.namespaced}}},
                     {"namespaces", Json::array()},
                     {"onEvent", "__CHANNEL__:1"}};
        // The harness's own page records everything; this call needs the bench's page.
        auto promise = std::make_shared<std::promise<CallResult>>();
        auto reply = promise->get_future();
        const bool handled = harness_.dispatcher().invoke(
            "resource_watch", Payload(std::move(args)), std::move(page),
            [promise](CallResult r) { promise->set_value(std::move(r)); });
        if (!handled || reply.wait_for(60s) != std::future_status::ready)
            throw std::runtime_error("resource_watch: no reply");
        auto result = reply.get();
        if (result.kind != CallResult::Kind::resolved)
            throw std::runtime_error("resource_watch: " + result.text);
        return Json::parse(result.text).get<std::uint32_t>();
    }

    void acknowledge(std::uint32_t subscription, std::uint32_t seq) {
        call("resource_watch_ack", {{"subscription", subscription}, {"seq", seq}});
    }

    // Ends the list and waits until its shared watch has stopped, so the next list lists again
    // instead of getting a replay.
    void unwatch(std::uint32_t subscription) {
        call("resource_unwatch", {{"subscription", subscription}});
        auto cluster = harness_.app().state<kube::ClusterRuntime>();
        const auto deadline = Clock::now() + 30s;
        while (cluster->shared_watches()->running_count() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }

private:
    test::CommandHarness harness_;
    std::string cluster_id_;
};

LiveApp& live_app() {
    static LiveApp app(pod_cluster().kubeconfig());
    return app;
}

// The front end of one live list. Events are only queued where they arrive (the list task's
// thread), with their arrival time; a reader thread parses them, counts what they carry and
// acknowledges the newest, so pacing does not hold sends back.
class ListFrontEnd {
public:
    explicit ListFrontEnd(LiveApp& app)
        : app_(app), inbox_(std::make_shared<Inbox>()),
          reader_([this](std::stop_token stop) { read(stop); }) {}
    ~ListFrontEnd() {
        {
            std::lock_guard lock(inbox_->mutex);
            inbox_->closed = true;
        }
        reader_.request_stop();
    }

    std::shared_ptr<Page> page() const { return std::make_shared<InboxPage>(inbox_); }

    // Acknowledgements go out for this subscription from now on.
    void acknowledge_for(std::uint32_t subscription) {
        std::lock_guard lock(inbox_->mutex);
        inbox_->subscription = subscription;
        inbox_->changed.notify_all();
    }

    // The arrival of the end of the reset (of its last chunk), or none on an error event or
    // when it has not come within `limit`.
    std::optional<Clock::time_point> wait_for_reset(std::chrono::seconds limit) {
        std::unique_lock lock(inbox_->mutex);
        inbox_->changed.wait_for(lock, limit,
                                 [&] { return inbox_->reset_done || inbox_->error; });
        return inbox_->error ? std::nullopt : inbox_->reset_done;
    }

    std::size_t reset_items() {
        std::lock_guard lock(inbox_->mutex);
        return inbox_->reset_items;
    }

    std::optional<std::string> error() {
        std::lock_guard lock(inbox_->mutex);
        return inbox_->error;
    }

    // The lags (ms) of the stamped changes that arrived in [from, to), sorted, once everything
    // that has arrived is read.
    std::vector<double> lags_between(Clock::time_point from, Clock::time_point to) {
        std::unique_lock lock(inbox_->mutex);
        inbox_->changed.wait_for(lock, 10s,
                                 [&] { return inbox_->queue.empty() && !inbox_->reading; });
        std::vector<double> lags;
        for (const auto& [at, lag] : inbox_->lags)
            if (at >= from && at < to)
                lags.push_back(lag);
        std::sort(lags.begin(), lags.end());
        return lags;
    }

    // Changed objects (upserts and deletes) of the batches that arrived in [from, to), once
    // everything that has arrived is read.
    std::size_t changes_between(Clock::time_point from, Clock::time_point to) {
        std::unique_lock lock(inbox_->mutex);
        inbox_->changed.wait_for(lock, 10s,
                                 [&] { return inbox_->queue.empty() && !inbox_->reading; });
        std::size_t changes = 0;
        for (const auto& [at, count] : inbox_->batches)
            if (at >= from && at < to)
                changes += count;
        return changes;
    }

private:
    struct Arrival {
        Clock::time_point at;
        std::chrono::system_clock::time_point wall; // compared with the simulator's stamps
        std::string text;
    };
    struct Inbox {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::deque<Arrival> queue;
        bool reading = false;
        bool closed = false;
        std::optional<std::uint32_t> subscription;
        std::uint32_t newest_seq = 0;
        std::uint32_t acknowledged = 0;
        std::size_t reset_items = 0;
        std::optional<Clock::time_point> reset_done;
        std::vector<std::pair<Clock::time_point, std::size_t>> batches;
        // Per upsert of a change the simulator stamped: its arrival and its lag in ms.
        std::vector<std::pair<Clock::time_point, double>> lags;
        std::optional<std::string> error;
    };
    class InboxPage final : public Page {
    public:
        explicit InboxPage(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
        bool send_channel(std::uint32_t, std::string json_text) override {
            const auto at = Clock::now();
            std::lock_guard lock(inbox_->mutex);
            if (inbox_->closed)
                return false;
            inbox_->queue.push_back({at, std::chrono::system_clock::now(), std::move(json_text)});
            inbox_->changed.notify_all();
            return true;
        }

    private:
        std::shared_ptr<Inbox> inbox_;
    };

    void read(std::stop_token stop) {
        auto& inbox = *inbox_;
        for (;;) {
            std::deque<Arrival> taken;
            std::optional<std::uint32_t> ack_for;
            std::uint32_t ack_seq = 0;
            {
                std::unique_lock lock(inbox.mutex);
                inbox.reading = false;
                inbox.changed.notify_all();
                const bool woken = inbox.changed.wait(lock, stop, [&] {
                    return !inbox.queue.empty() ||
                           (inbox.subscription && inbox.newest_seq > inbox.acknowledged);
                });
                if (!woken)
                    return;
                taken.swap(inbox.queue);
                inbox.reading = true;
                if (inbox.subscription && inbox.newest_seq > inbox.acknowledged) {
                    ack_for = inbox.subscription;
                    ack_seq = inbox.acknowledged = inbox.newest_seq;
                }
            }
            if (ack_for)
                app_.acknowledge(*ack_for, ack_seq);
            for (const auto& arrival : taken)
                take(Json::parse(arrival.text), arrival);
        }
    }

    // The lag of each upsert the simulator's churn stamped with its wall-clock time.
    static void add_lags(const Json& upserts, const Arrival& arrival,
                         std::vector<std::pair<Clock::time_point, double>>& lags) {
        const double arrived_ms = std::chrono::duration<double, std::milli>(
                                      arrival.wall.time_since_epoch())
                                      .count();
        for (const auto& object : upserts) {
            const auto& annotations = object["metadata"]["annotations"];
            auto stamp = annotations.find("sim.velor.dev/churn-at");
            if (stamp != annotations.end() && stamp->is_string())
                lags.emplace_back(arrival.at, arrived_ms - std::stod(stamp->get<std::string>()));
        }
    }

    void take(const Json& event, const Arrival& arrival) {
        const auto at = arrival.at;
        const auto& type = event.at("type").get_ref<const std::string&>();
        std::lock_guard lock(inbox_->mutex);
        inbox_->newest_seq = std::max(inbox_->newest_seq, event.at("seq").get<std::uint32_t>());
        if (type == "reset" || type == "resetChunk")
            inbox_->reset_items += event.at("items").size();
        if (type == "reset" || type == "resetEnd")
            inbox_->reset_done = at;
        if (type == "batch") {
            inbox_->batches.emplace_back(at, event.at("upserts").size() + event.at("deletes").size());
            add_lags(event.at("upserts"), arrival, inbox_->lags);
        }
        if (type == "error")
            inbox_->error = event.at("error").dump();
    }

    LiveApp& app_;
    std::shared_ptr<Inbox> inbox_;
    std::jthread reader_; // last: it reads the members above
};

// The live list opened and its reset delivered, or an explanation.
struct OpenedList {
    std::uint32_t subscription = 0;
    double seconds = 0;      // from the call to the end of the reset
    std::size_t missing = 0; // pods of the cluster the reset did not hold
    std::optional<std::string> failure;
};

OpenedList open_live_list(LiveApp& app, ListFrontEnd& front_end) {
    OpenedList opened;
    const auto started = Clock::now();
    opened.subscription = app.watch_all_pods(front_end.page());
    front_end.acknowledge_for(opened.subscription);
    const auto done = front_end.wait_for_reset(300s);
    if (!done) {
        opened.failure = front_end.error().value_or("no complete reset within 300 s");
        return opened;
    }
    opened.seconds = std::chrono::duration<double>(*done - started).count();
    const auto items = front_end.reset_items();
    opened.missing = items < pod_cluster().pods() ? pod_cluster().pods() - items : 0;
    return opened;
}

void bench_live_reset(benchmark::State& state) {
    if (!hold_pods(state))
        return;
    auto& app = live_app();
    double total = 0;
    std::size_t missing = 0;
    for (auto _ : state) {
        ListFrontEnd front_end(app);
        auto opened = open_live_list(app, front_end);
        app.unwatch(opened.subscription);
        if (opened.failure) {
            state.SkipWithError(opened.failure->c_str());
            break;
        }
        state.SetIterationTime(opened.seconds);
        total += opened.seconds;
        missing = std::max(missing, opened.missing);
    }
    if (state.iterations() == 0)
        return;
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["reset_s"] = mean;
    report_floor_ratio(state, mean);
    // The time past the transfer: what parsing, keeping and sending add after the last byte.
    if (auto floor = floor_seconds().find(pod_cluster().pods()); floor != floor_seconds().end())
        state.counters["after_floor_s"] = mean - floor->second;
    // Above 0 the list lost objects on the way: a fault, not a matter of speed.
    state.counters["missing_pods"] = static_cast<double>(missing);
}

constexpr int churn_per_second = 5000;
constexpr auto churn_warm_up = 1s;
constexpr auto churn_measured = 5s;

void bench_live_churn(benchmark::State& state) {
    if (!hold_pods(state))
        return;
    auto& app = live_app();
    auto& sim = pod_cluster().sim();
    double delivered = 0, made = 0, seconds = 0;
    std::vector<double> lags;
    for (auto _ : state) {
        ListFrontEnd front_end(app);
        auto opened = open_live_list(app, front_end);
        if (opened.failure) {
            app.unwatch(opened.subscription);
            state.SkipWithError(opened.failure->c_str());
            break;
        }
        sim.admin("POST", "/churn",
                  {{"apiVersion", "v1"}, {"kind", "Pod"}, {"perSecond", churn_per_second}});
        std::this_thread::sleep_for(churn_warm_up);
        const auto from = Clock::now();
        const auto made_before = sim.admin("GET", "/churn").at("changes").get<double>();
        std::this_thread::sleep_for(churn_measured);
        const auto to = Clock::now();
        const auto made_after = sim.admin("DELETE", "/churn").at("changes").get<double>();
        const auto failure = front_end.error();
        const auto changes = front_end.changes_between(from, to);
        const auto arrived_lags = front_end.lags_between(from, to);
        lags.insert(lags.end(), arrived_lags.begin(), arrived_lags.end());
        app.unwatch(opened.subscription);
        if (failure) {
            state.SkipWithError(failure->c_str());
            break;
        }
        const double interval = std::chrono::duration<double>(to - from).count();
        state.SetIterationTime(interval);
        delivered += static_cast<double>(changes);
        made += made_after - made_before;
        seconds += interval;
    }
    if (seconds == 0)
        return;
    state.counters["events_per_s"] = delivered / seconds;
    state.counters["churn_per_s"] = made / seconds;
    state.counters["delivered_share"] = made > 0 ? delivered / made : 0;
    if (!lags.empty()) {
        std::sort(lags.begin(), lags.end());
        auto at_share = [&lags](double share) {
            return lags[std::min(lags.size() - 1, static_cast<std::size_t>(share * lags.size()))];
        };
        state.counters["lag_p50_ms"] = at_share(0.5);
        state.counters["lag_p99_ms"] = at_share(0.99);
        state.counters["lag_max_ms"] = lags.back();
    }
}

} // namespace

int main(int argc, char** argv) {
    self_path = argv[0];
    if (argc == 3 && std::strcmp(argv[1], "--fetch-pods") == 0)
        return fetch_all_pods(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--hold-pods") == 0)
        return hold_all_pods(argv[2], argv[3]);
    if (argc == 3)
        for (const auto& mode : child_modes())
            if (std::strcmp(argv[1], mode.flag) == 0)
                return write_all_pods(argv[2], mode.collect);
    // Pods are only ever added to the simulator, so every case runs at one size before any
    // runs at the next.
    struct Case {
        const char* name;
        void (*run)(benchmark::State&);
        int iterations;
    };
    const Case cases[] = {{"bench_floor", bench_floor, 3},
                          {"bench_list", bench_list, 3},
                          {"bench_watch", bench_watch, 3},
                          {"bench_cached_pod", bench_cached_pod, 1},
                          {"bench_informer", bench_informer, 3},
                          {"bench_live_reset", bench_live_reset, 3},
                          {"bench_live_churn", bench_live_churn, 1}};
    for (const long pods : {10000L, 50000L})
        for (const auto& c : cases)
            benchmark::RegisterBenchmark(c.name, c.run)
                ->Arg(pods)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(c.iterations);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
