// Node and pod usage: the reading of usage figures, and cluster_metrics through the dispatcher
// against a simulator of its own (the nodes are cluster-wide): figures, a metrics API that is
// absent or unavailable, forbidden listings and failures; and paging of whole collections.
#include <limits>
#include <set>

#include "kube/metrics.hpp"
#include "unit/views/views_fixture.hpp"

namespace velor::views_test {
namespace {

TEST(ParseCpuMemory, FiguresOfOneUsageValue) {
    struct Case {
        Json usage;
        double cpu;
        double memory;
    };
    // CPU is read as millicores: 250m is 250, a bare 2 is 2000 and 1500000n is 1.5. Memory is read
    // as bytes: 512Mi is 512 × 1048576 = 536870912, and a bare 100 is 100.
    const Case cases[] = {
        {{{"cpu", "250m"}, {"memory", "512Mi"}}, 250, 536870912},
        {{{"cpu", "2"}, {"memory", "1Gi"}}, 2000, 1073741824},
        {{{"cpu", "1500000n"}, {"memory", "100"}}, 1.5, 100},
        {{{"cpu", "5Pi"}, {"memory", "64Mi"}}, 0, 67108864},
        {{{"cpu", 3}, {"memory", nullptr}}, 0, 0},
        {Json::object(), 0, 0},
        {Json("250m"), 0, 0},
    };
    // In the last cases a binary suffix on cpu, a number instead of a string, null, missing keys
    // or a usage that is not an object all read as zero.
    for (const auto& c : cases) {
        auto [cpu, memory] = kube::parse_cpu_memory(&c.usage);
        EXPECT_DOUBLE_EQ(cpu, c.cpu) << c.usage.dump();
        EXPECT_DOUBLE_EQ(memory, c.memory) << c.usage.dump();
    }
    auto [cpu, memory] = kube::parse_cpu_memory(nullptr);
    EXPECT_EQ(cpu, 0);
    EXPECT_EQ(memory, 0);
}

TEST(UsageReply, KeysInOrderAndFloatingPointNumbers) {
    kube::ClusterUsage usage;
    usage.available = true;
    usage.pods.push_back({"shop", "web", 350, 67108864});
    // Doubles are written with a decimal point even when whole, the node's namespace is written as
    // null, and the infinite figure becomes null because JSON has no infinity.
    usage.nodes.push_back({std::nullopt, "node-a", 0.5, std::numeric_limits<double>::infinity()});
    EXPECT_EQ(kube::write_cluster_usage(usage),
              R"({"available":true,"pods":[{"namespace":"shop","name":"web","cpuMillis":350.0,"memoryBytes":67108864.0}],)"
              R"("nodes":[{"namespace":null,"name":"node-a","cpuMillis":0.5,"memoryBytes":null}]})");
}

test::Simulator& metrics_sim() {
    // Started on first use and kept until the program ends, apart from the shared simulator; its
    // faults and metric states persist between tests unless a test clears them.
    static std::unique_ptr<test::Simulator> instance =
        std::make_unique<test::Simulator>(test::Simulator::start());
    return *instance;
}

Json node(const std::string& name) {
    return {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}}}};
}

class ClusterMetrics : public ViewCommands {
protected:
    ClusterMetrics() : ViewCommands(metrics_sim()) {}

    static void SetUpTestSuite() {
        auto& sim = metrics_sim();
        sim.seed(Json::array({node("m-1"), node("m-2")}));
        for (const auto& ns : {"ma", "mb", "mc"})
            sim.seed(running_pod(ns, std::string(ns) + "-pod", {"app", "side"}));
        // Only node m-1 and the pod in ma get figures; m-2 and the pods in mb and mc have none.
        sim.admin("POST", "/metrics",
                  {{"nodes", {{"m-1", {{"cpu", "1500m"}, {"memory", "2Gi"}}}}},
                   {"pods",
                    {{"ma/ma-pod",
                      {{"app", {{"cpu", "100m"}, {"memory", "50Mi"}}},
                       {"side", {{"cpu", "250m"}, {"memory", "14Mi"}}}}}}}});
    }
    // A metrics state set to absent or unavailable would otherwise carry into the next test on
    // this simulator.
    void TearDown() override {
        sim_.admin("POST", "/metrics", {{"state", "available"}});
        ViewCommands::TearDown();
    }
    Json metrics(Json namespaces) {
        return ok("cluster_metrics", {{"id", id_}, {"namespaces", std::move(namespaces)}});
    }
};

TEST_F(ClusterMetrics, NodesAndPodsOfTheChosenNamespaces) {
    auto reply = metrics({"ma", "mb"});
    EXPECT_EQ(reply["available"], true);
    ASSERT_EQ(reply["nodes"].size(), 2u);
    // 1500m is 1500 millicores, and 2Gi is 2147483648 bytes.
    EXPECT_EQ(reply["nodes"][0], Json({{"namespace", nullptr}, {"name", "m-1"},
                                       {"cpuMillis", 1500.0}, {"memoryBytes", 2147483648.0}}));
    EXPECT_EQ(reply["nodes"][1]["name"], "m-2");
    ASSERT_EQ(reply["pods"].size(), 2u);
    // The pod's figures are the sums over its containers: 100m + 250m = 350, and 50Mi + 14Mi =
    // 64Mi = 67108864 bytes.
    EXPECT_EQ(reply["pods"][0], Json({{"namespace", "ma"}, {"name", "ma-pod"},
                                      {"cpuMillis", 350.0}, {"memoryBytes", 67108864.0}}));
    // The pod in mb has no figures but is still listed, after the one in ma.
    EXPECT_EQ(reply["pods"][1]["namespace"], "mb");

    // An empty array covers every namespace; the pods come back as ma, mb, mc.
    auto all = metrics(Json::array());
    std::vector<std::string> namespaces;
    for (const auto& pod : all["pods"])
        namespaces.push_back(pod["namespace"]);
    EXPECT_EQ(namespaces, (std::vector<std::string>{"ma", "mb", "mc"}));
}

TEST_F(ClusterMetrics, NoMetricsApiIsNotAFailure) {
    // Both states give a successful reply with available false and empty lists.
    for (const char* state : {"absent", "unavailable"}) {
        sim_.admin("POST", "/metrics", {{"state", state}});
        EXPECT_EQ(metrics({"ma"}),
                  Json({{"available", false}, {"pods", Json::array()}, {"nodes", Json::array()}}))
            << state;
    }
}

TEST_F(ClusterMetrics, ForbiddenListingsAreLeftOut) {
    // A 403 on the node listing leaves nodes empty and one on mb drops its pods, while available
    // stays true and the other namespaces are still answered.
    sim_.fault({{"path", "/apis/metrics.k8s.io/v1beta1/nodes"}, {"status", 403}});
    sim_.fault({{"path", "/apis/metrics.k8s.io/v1beta1/namespaces/mb/pods"}, {"status", 403}});
    auto reply = metrics({"ma", "mb", "mc"});
    EXPECT_EQ(reply["available"], true);
    EXPECT_TRUE(reply["nodes"].empty());
    ASSERT_EQ(reply["pods"].size(), 2u);
    EXPECT_EQ(reply["pods"][0]["namespace"], "ma");
    EXPECT_EQ(reply["pods"][1]["namespace"], "mc");
}

TEST_F(ClusterMetrics, PodMetricsFailuresFailTheCommand) {
    // A 404 counts as "no metrics" only for the node metrics; on the pods it is a failure.
    for (int status : {404, 500, 503}) {
        // Clears the previous round's fault so only this status is injected.
        sim_.admin("DELETE", "/faults");
        sim_.fault({{"path", "/apis/metrics.k8s.io/v1beta1/namespaces/mb/pods"}, {"status", status}});
        auto error = failed("cluster_metrics", {{"id", id_}, {"namespaces", {"ma", "mb", "mc"}}});
        // The expected code comes from classify_cluster_error applied to the same status, so the
        // test does not fix the mapping of each status.
        auto expected = kube::classify_cluster_error(
            kube::ClusterFailure::from_status({status, "", "injected"}));
        EXPECT_EQ(error["code"], std::string(error_code_name(expected.code()))) << status;
    }
    sim_.admin("DELETE", "/faults");
    // A 500 on the node listing fails the command, unlike a 403 there.
    sim_.fault({{"path", "/apis/metrics.k8s.io/v1beta1/nodes"}, {"status", 500}});
    auto error = failed("cluster_metrics", {{"id", id_}, {"namespaces", Json::array()}});
    auto expected =
        kube::classify_cluster_error(kube::ClusterFailure::from_status({500, "", "injected"}));
    EXPECT_EQ(error["code"], std::string(error_code_name(expected.code())));
}

TEST_F(ClusterMetrics, BadNamespacesAreRefusedBeforeAnyRequest) {
    // Cleared so that the loop below sees only this test's requests.
    sim_.clear_requests();
    auto error = failed("cluster_metrics", {{"id", id_}, {"namespaces", {"ma", "Not_Valid"}}});
    EXPECT_EQ(error["message"], "This is not a valid namespace name.");
    Json many = Json::array();
    // 51 names are refused as too many.
    for (int i = 0; i < 51; ++i)
        many.push_back("n" + std::to_string(i));
    EXPECT_EQ(failed("cluster_metrics", {{"id", id_}, {"namespaces", many}})["code"],
              "invalid_input");
    // No metrics path was requested, so both refusals came before any call to the cluster.
    for (const auto& seen : sim_.requests())
        EXPECT_EQ(seen["path"].get<std::string>().find("metrics.k8s.io"), std::string::npos);
}

TEST(ListAllPages, FollowsTheContinueTokenInPagesOfFiveHundred) {
    auto& sim = metrics_sim();
    // 1234 ConfigMaps with the cm prefix go into namespace paged, more than two pages of 500.
    sim.admin("POST", "/bulk",
              {{"template", {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                             {"metadata", {{"namespace", "paged"}}}, {"data", {{"k", "v"}}}}},
               {"count", 1234},
               {"prefix", "cm"}});
    sim.clear_requests();
    auto client = admin_client_of(sim);
    auto path = kube::resource_path("", "v1", "configmaps", "paged");
    auto listed = kube::testing::run_async(kube::list_all_pages(client, path));
    ASSERT_TRUE(listed.ok());
    // The namespace also holds what the cluster puts into every namespace.
    std::set<std::string> names;
    for (const auto& item : *listed)
        if (auto name = item["metadata"]["name"].get<std::string>(); name.starts_with("cm-"))
            names.insert(name);
    EXPECT_EQ(names.size(), 1234u);
    // At most six other objects that the cluster adds to the namespace are allowed.
    EXPECT_LE(listed->size(), 1240u);
    int pages = 0;
    for (const auto& seen : sim.requests())
        if (seen["path"] == path) {
            ++pages;
            EXPECT_EQ(seen["query"].value("limit", ""), "500") << seen.dump();
        }
    // Each page asks for 500 items, so the page count is the item count divided by 500 and rounded
    // up; the 1234 alone need 3.
    EXPECT_EQ(pages, static_cast<int>((listed->size() + 499) / 500));
    EXPECT_GE(pages, 3);
}

} // namespace
} // namespace velor::views_test
