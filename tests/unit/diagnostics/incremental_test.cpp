// A rebuilder that follows the caches change by change publishes what a fresh one would make of
// the same caches: a random run of changes (pods made, changed, moved between services,
// replaced under a new uid and deleted, workloads, services, slices, budgets and nodes
// changed, whole relists, exclusions switched, the clock moved) is compared step by step.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>

#include "diagnostics/rebuild.hpp"
#include "diagnostics/trend.hpp"
#include "runtime/runtime.hpp"
#include "unit/diagnostics/rule_fixtures.hpp"

namespace velor::diagnostics::testing {
namespace {

namespace fs = std::filesystem;

class RandomCluster {
public:
    explicit RandomCluster(std::uint32_t seed) : random_(seed) {
        for (auto& writer : writers_)
            view.caches.push_back(writer.reader());
        view.stream_ready.fill(true);
        view.tls_ready = true;
        view.with_health = true;
    }

    EngineView view;

    // One to three random changes.
    void change() {
        int count = pick(3) + 1;
        for (int i = 0; i < count; ++i) {
            switch (pick(10)) {
            case 0: relist_pods(); break;
            case 1: put(deployment_stream, deployment()); break;
            case 2: put(service_stream, service()); break;
            case 3: put(endpointslice_stream, slice()); break;
            case 4: put(pdb_stream, budget()); break;
            case 5: put(node_stream, node()); break;
            case 6: remove(pod_stream, namespace_name(), "p" + std::to_string(pick(pods))); break;
            default: put(pod_stream, pod()); break;
            }
        }
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

private:
    static constexpr int pods = 24;

    std::string namespace_name() { return "ns-" + std::to_string(pick(3)); }
    std::string app() { return "app-" + std::to_string(pick(3)); }

    Json metadata(const std::string& name, const std::string& ns, const std::string& uid) {
        Json m = {{"name", name}, {"uid", uid}, {"creationTimestamp", at_offset(pick(4000))}};
        if (!ns.empty())
            m["namespace"] = ns;
        return m;
    }

    Json pod() {
        std::string name = "p" + std::to_string(pick(pods));
        std::string ns = namespace_name();
        // A pod keeps its restart count for its uid: a fresh rebuilder has no restart history.
        std::string uid = ns + "-" + name + "-" + std::to_string(pick(2));
        int restarts = static_cast<int>(std::hash<std::string>()(uid) % 7);
        const char* waiting[] = {"CrashLoopBackOff", "ImagePullBackOff", "ContainerCreating"};
        Json state = pick(3) == 0 ? Json{{"waiting", {{"reason", waiting[pick(3)]}}}}
                                  : Json{{"running", Json::object()}};
        Json last = pick(4) == 0 ? Json{{"terminated",
                                         {{"reason", "OOMKilled"}, {"exitCode", 137},
                                          {"finishedAt", at_offset(pick(7200))}}}}
                                 : Json::object();
        const char* phases[] = {"Running", "Running", "Pending", "Failed", "Succeeded"};
        Json m = metadata(name, ns, uid);
        m["labels"] = {{"app", app()}};
        if (pick(3) != 0)
            m["ownerReferences"] = {{{"kind", "ReplicaSet"}, {"name", "rs"}}};
        Json container = {{"name", "c"}, {"image", pick(2) ? "r.io/app:1" : "app"}};
        if (pick(2))
            container["ports"] = {{{"name", "http"}, {"containerPort", 80}}};
        Json status = {{"phase", phases[pick(5)]},
                       {"containerStatuses",
                        {{{"name", "c"}, {"restartCount", restarts}, {"state", state},
                          {"lastState", last}}}}};
        if (pick(8) == 0)
            status["reason"] = "Evicted";
        return {{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", m},
                {"spec", {{"containers", {container}}}},
                {"status", status}};
    }

    Json deployment() {
        std::string name = "d" + std::to_string(pick(4));
        Json container = {{"name", "c"}, {"image", "r.io/app:1"}};
        if (pick(2))
            container["resources"] = {{"limits", {{"memory", "1Gi"}}}};
        return {{"apiVersion", "apps/v1"},
                {"kind", "Deployment"},
                {"metadata", metadata(name, namespace_name(), "uid-" + name)},
                {"spec",
                 {{"replicas", pick(4)},
                  {"template",
                   {{"metadata", {{"labels", {{"app", app()}}}}},
                    {"spec", {{"containers", {container}}}}}}}},
                {"status", {{"availableReplicas", pick(3)}}}};
    }

    Json service() {
        std::string name = "s" + std::to_string(pick(4));
        return {{"apiVersion", "v1"},
                {"kind", "Service"},
                {"metadata", metadata(name, namespace_name(), "uid-" + name)},
                {"spec",
                 {{"selector", {{"app", app()}}},
                  {"ports", {{{"port", 80}, {"targetPort", pick(2) ? "http" : "web"}}}}}}};
    }

    Json slice() {
        std::string name = "e" + std::to_string(pick(4));
        Json m = metadata(name, namespace_name(), "uid-" + name);
        m["labels"] = {{"kubernetes.io/service-name", "s" + std::to_string(pick(4))}};
        return {{"apiVersion", "discovery.k8s.io/v1"},
                {"kind", "EndpointSlice"},
                {"metadata", m},
                {"endpoints", {{{"conditions", {{"ready", pick(2) == 0}}}}}}};
    }

    Json budget() {
        std::string name = "b" + std::to_string(pick(2));
        return {{"apiVersion", "policy/v1"},
                {"kind", "PodDisruptionBudget"},
                {"metadata", metadata(name, namespace_name(), "uid-" + name)},
                {"spec", {{"selector", {{"matchLabels", {{"app", app()}}}}}}},
                {"status", {{"expectedPods", pick(3)}, {"disruptionsAllowed", pick(2)}}}};
    }

    Json node() {
        std::string name = "n" + std::to_string(pick(3));
        return {{"apiVersion", "v1"},
                {"kind", "Node"},
                {"metadata", metadata(name, "", "uid-" + name)},
                {"spec", {{"unschedulable", pick(4) == 0}}},
                {"status",
                 {{"conditions", {{{"type", "Ready"}, {"status", pick(4) ? "True" : "False"}}}}}}};
    }

    void put(std::size_t stream, Json json) {
        Object o = object(std::move(json));
        writers_[stream].apply({o->namespace_(), o->name()}, o);
    }

    void remove(std::size_t stream, const std::string& ns, const std::string& name) {
        writers_[stream].remove({ns, name});
    }

    // A relist of the pods: some kept as they are, some gone, a few new.
    void relist_pods() {
        auto& writer = writers_[pod_stream];
        writer.begin_list();
        for (const auto& o : view.caches[pod_stream].list())
            if (pick(4) != 0)
                writer.add_listed({o->namespace_(), o->name()}, o);
        for (int i = pick(4); i > 0; --i) {
            Object o = object(pod());
            writer.add_listed({o->namespace_(), o->name()}, o);
        }
        writer.finish_list();
    }

    std::mt19937 random_;
    std::array<kube::StoreWriter<kube::WatchedObject>, cached_streams> writers_;
};

class IncrementalRebuild : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("velor-incremental-" + std::to_string(GetParam()) + "-" +
                   std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        fs::remove_all(folder_);
        health_ = std::make_shared<health::HealthSettings>(folder_ / "health.json",
                                                           folder_ / "health-trend");
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The event text of what the rebuilder publishes now (its last state when nothing new).
    static std::string published(Rebuilder& rebuilder, const EngineView& view,
                                 common::UtcTime now, std::string& last) {
        if (auto state = rebuilder.rebuild(view, now))
            last = write_diagnostics_event(*state);
        return last;
    }

    fs::path folder_;
    std::shared_ptr<health::HealthSettings> health_;
};

TEST_P(IncrementalRebuild, PublishesWhatAFreshRebuildMakesOfTheSameCaches) {
    RandomCluster cluster(GetParam());
    Rebuilder incremental("c", health_);
    std::string last;
    common::UtcTime now{now_seconds, 0};
    bool judged_pods = false;
    bool judged_services = false;
    for (int step = 0; step < 300; ++step) {
        cluster.change();
        if (cluster.pick(30) == 0)
            cluster.view.prefs.excluded =
                cluster.view.prefs.excluded.empty() ? std::vector<std::string>{"ns-1"}
                                                    : std::vector<std::string>{};
        if (cluster.pick(3) == 0)
            now.seconds += cluster.pick(2000);
        std::string followed = published(incremental, cluster.view, now, last);
        Rebuilder fresh("c", health_);
        std::string scratch;
        ASSERT_EQ(followed, published(fresh, cluster.view, now, scratch)) << "step " << step;
        judged_pods = judged_pods || followed.find("\"crashloop\"") != std::string::npos;
        judged_services = judged_services || followed.find("\"service-") != std::string::npos;
    }
    EXPECT_TRUE(judged_pods); // the run did reach the rules
    EXPECT_TRUE(judged_services);
}

// A rebuild that the engine's abort overtook (its cluster being removed) writes no trend point,
// so it cannot bring back the trend file the removal deletes; the same rebuild of a live
// engine writes one.
TEST_P(IncrementalRebuild, ARebuildAfterTheEnginesAbortWritesNoTrendPoint) {
    runtime::Runtime runtime(1, 1);
    std::promise<runtime::AbortToken> handed;
    auto token = handed.get_future();
    auto task = runtime.spawn([&handed](runtime::AbortToken t) -> boost::asio::awaitable<void> {
        handed.set_value(std::move(t));
        co_return;
    });
    ASSERT_EQ(token.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    task.abort();
    RandomCluster cluster(GetParam());
    common::UtcTime now{now_seconds, 0};
    auto trend = health_trend_path(health_->trend_folder(), "c");

    Rebuilder aborted("c", health_, token.get());
    auto state = aborted.rebuild(cluster.view, now);
    ASSERT_TRUE(state && state->health); // the rebuild reached the report
    EXPECT_FALSE(fs::exists(trend));
    Rebuilder live("c", health_);
    live.rebuild(cluster.view, now);
    EXPECT_TRUE(fs::exists(trend));
}

INSTANTIATE_TEST_SUITE_P(Seeds, IncrementalRebuild, ::testing::Values(1u, 2u, 3u, 4u));

// The restart history as pods come, restart, keep still, age out and go.
TEST(RestartHistory, SamplesChangesAgesThemOutAndForgetsGonePods) {
    kube::StoreWriter<kube::WatchedObject> pods;
    EngineView view;
    for (std::size_t i = 0; i < cached_streams; ++i)
        view.caches.push_back(i == pod_stream ? pods.reader()
                                              : kube::StoreWriter<kube::WatchedObject>().reader());
    auto put = [&](const std::string& uid, int restarts) {
        Object o = object(pod("p", {{{"name", "c"}, {"restartCount", restarts},
                                     {"state", {{"running", Json::object()}}}}}));
        Json json = o->view().to_json();
        json["metadata"]["uid"] = uid;
        o = object(json);
        pods.apply({o->namespace_(), o->name()}, o);
    };
    Rebuilder rebuilder("c", nullptr);
    std::string findings;
    auto at = [&](std::int64_t offset) {
        if (auto state = rebuilder.rebuild(view, common::UtcTime{now_seconds + offset, 0}))
            findings = write_diagnostics_event(*state);
        std::string out;
        for (const auto& [uid, samples] : rebuilder.restart_history()) {
            out += uid + ":";
            for (const auto& s : samples)
                out += " " + std::to_string(s.time - now_seconds) + "=" + std::to_string(s.restarts);
        }
        return out;
    };

    put("u1", 5);
    EXPECT_EQ(at(0), "u1: 0=5");
    EXPECT_EQ(at(100), "u1: 0=5");
    put("u1", 6);
    EXPECT_EQ(at(200), "u1: 0=5 200=6");
    put("u1", 9);
    EXPECT_EQ(at(300), "u1: 0=5 200=6 300=9");
    EXPECT_NE(findings.find("\"restart-spike\""), std::string::npos) << findings;
    EXPECT_EQ(at(7200), "u1: 0=5 200=6 300=9"); // exactly two hours stays
    EXPECT_EQ(at(7201), "u1: 200=6 300=9");
    EXPECT_EQ(findings.find("\"restart-spike\""), std::string::npos) << findings;
    EXPECT_EQ(at(7501), "");          // every sample aged out: the entry goes
    EXPECT_EQ(at(7502), "u1: 7502=9"); // and the next rebuild samples the pod again
    put("u2", 9);                      // the same pod recreated under a new uid
    EXPECT_EQ(at(7600), "u2: 7600=9");
    pods.remove({"team", "p"});
    EXPECT_EQ(at(7700), "");
}

} // namespace
} // namespace velor::diagnostics::testing
