// Node disks: reading a kubelet summary, and node_disks against simulators of their own with
// nodes whose statistics fail, are late or differ in their image filesystem.
#include "kube/disks.hpp"
#include "unit/views/views_fixture.hpp"

namespace velor::views_test {
namespace {

Json fs(double capacity, double available, std::optional<double> used = std::nullopt) {
    // usedBytes is added only when given, so some cases test a used size derived from capacity and
    // available.
    Json value = {{"capacityBytes", capacity}, {"availableBytes", available}};
    if (used)
        value["usedBytes"] = *used;
    return value;
}

TEST(NodeSummary, FilesystemsOfOneNode) {
    using kube::FsStats;
    struct Case {
        const char* what;
        std::string body;
        std::optional<FsStats> fs;
        std::optional<FsStats> image;
    };
    auto summary = [](Json node) { return Json({{"node", node}, {"pods", Json::array()}}).dump(); };
    // FsStats lists capacity, used and available in that order. A missing usedBytes becomes
    // capacity minus available: fs(100, 40) gives used 60. An image filesystem with the same
    // capacity and available as the node's is taken as the same disk and gives no image_fs. A text
    // capacity, a missing available, a body that is not JSON and a body with invalid UTF-8 each
    // reject the whole summary.
    const Case cases[] = {
        {"same disk", summary({{"fs", fs(100, 40, 60)}, {"runtime", {{"imageFs", fs(100, 40, 10)}}}}),
         FsStats{100, 60, 40}, std::nullopt},
        {"other capacity",
         summary({{"fs", fs(100, 40, 60)}, {"runtime", {{"imageFs", fs(200, 40, 10)}}}}),
         FsStats{100, 60, 40}, FsStats{200, 10, 40}},
        {"other available",
         summary({{"fs", fs(100, 40, 60)}, {"runtime", {{"imageFs", fs(100, 30)}}}}),
         FsStats{100, 60, 40}, FsStats{100, 70, 30}},
        {"no image fs", summary({{"fs", fs(100, 40)}, {"runtime", Json::object()}}),
         FsStats{100, 60, 40}, std::nullopt},
        {"fractions", summary({{"fs", fs(1.5, 0.25, 1)}}), FsStats{1.5, 1, 0.25}, std::nullopt},
        {"no fs", summary({{"runtime", {{"imageFs", fs(100, 30)}}}}), std::nullopt, std::nullopt},
        {"capacity as text", summary({{"fs", {{"capacityBytes", "100"}, {"availableBytes", 3}}}}),
         std::nullopt, std::nullopt},
        {"no available", summary({{"fs", {{"capacityBytes", 100}}}}), std::nullopt, std::nullopt},
        {"no node", R"({"pods":[]})", std::nullopt, std::nullopt},
        {"not json", "404 page not found", std::nullopt, std::nullopt},
        {"not utf-8", "{\"node\":{\"fs\":{\"capacityBytes\":1,\"availableBytes\":1,\"x\":\"\xff\"}}}",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto disk = kube::node_disk_from_summary("n", c.body);
        ASSERT_EQ(disk.has_value(), c.fs.has_value()) << c.what;
        if (!disk)
            continue;
        EXPECT_EQ(disk->name, "n");
        EXPECT_EQ(disk->fs, *c.fs) << c.what;
        EXPECT_EQ(disk->image_fs, c.image) << c.what;
    }
}

TEST(NodeSummary, ReplyInKeyOrderWithFloatingPointNumbers) {
    std::vector<kube::NodeDisk> disks = {{"a", {100, 60, 40}, std::nullopt},
                                         {"b", {1, 0.5, 0.5}, kube::FsStats{2, 1, 1}}};
    // Keys come in a fixed order and every number is written with a decimal point. A missing image
    // filesystem is written as null.
    EXPECT_EQ(kube::write_node_disks(disks),
              R"([{"name":"a","fs":{"capacityBytes":100.0,"usedBytes":60.0,"availableBytes":40.0},"imageFs":null},)"
              R"({"name":"b","fs":{"capacityBytes":1.0,"usedBytes":0.5,"availableBytes":0.5},)"
              R"("imageFs":{"capacityBytes":2.0,"usedBytes":1.0,"availableBytes":1.0}}])");
    EXPECT_EQ(kube::write_node_disks({}), "[]");
}

// Each test gets a simulator of its own, so the node list starts empty however tests are
// ordered or repeated.
struct OwnSimulator {
    // OwnSimulator is a base listed before ViewCommands, so own_sim is built first and already
    // exists when the NodeDisks constructor hands it to ViewCommands.
    test::Simulator own_sim = test::Simulator::start();
};

Json node(const std::string& name) {
    return {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}}}};
}

class NodeDisks : private OwnSimulator, public ViewCommands {
protected:
    NodeDisks() : ViewCommands(own_sim) {}

    std::vector<std::string> names(const Json& reply) {
        std::vector<std::string> out;
        for (const auto& disk : reply)
            out.push_back(disk["name"]);
        return out;
    }
};

TEST_F(NodeDisks, EveryNodeInListOrderWithoutTheFailingOnes) {
    // With no nodes seeded, the reply is an empty array, not an error.
    EXPECT_EQ(ok("node_disks", {{"id", id_}}), Json::array());

    Json nodes = Json::array();
    // The names run from d-100 to d-149, so their text order matches the order in which they were
    // created.
    for (int i = 0; i < 50; ++i)
        nodes.push_back(node("d-" + std::to_string(100 + i)));
    sim_.seed(nodes);
    // d-101 gets stats with a separate image disk. d-102 and d-103 answer 500 and 403, and d-104
    // has no fs, so i = 2 to 4 drop out of the expected list while every other node stays in list
    // order.
    sim_.admin("POST", "/nodes/d-101/stats",
               {{"node", {{"fs", fs(1000, 400)}, {"runtime", {{"imageFs", fs(5000, 4000, 900)}}}}}});
    sim_.fault({{"path", "/api/v1/nodes/d-102/proxy/stats/summary"}, {"status", 500}});
    sim_.fault({{"path", "/api/v1/nodes/d-103/proxy/stats/summary"}, {"status", 403}});
    sim_.admin("POST", "/nodes/d-104/stats", {{"node", {{"runtime", Json::object()}}}});

    auto reply = ok("node_disks", {{"id", id_}});
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i)
        if (i < 2 || i > 4)
            expected.push_back("d-" + std::to_string(100 + i));
    EXPECT_EQ(names(reply), expected);
    ASSERT_GE(reply.size(), 2u);
    // The simulator's default summary has one disk for both.
    EXPECT_EQ(reply[0]["imageFs"], nullptr);
    EXPECT_EQ(reply[0]["fs"]["capacityBytes"], 107374182400.0);
    // Root used bytes of 600 are derived as 1000 − 400. The image disk's 900 is taken as given.
    EXPECT_EQ(reply[1], Json({{"name", "d-101"},
                              {"fs", {{"capacityBytes", 1000.0}, {"usedBytes", 600.0},
                                      {"availableBytes", 400.0}}},
                              {"imageFs", {{"capacityBytes", 5000.0}, {"usedBytes", 900.0},
                                           {"availableBytes", 4000.0}}}}));

    // Every summary was asked for, and the node list carried metadata only.
    int summaries = 0;
    for (const auto& seen : sim_.requests()) {
        auto path = seen["path"].get<std::string>();
        if (path.ends_with("/proxy/stats/summary"))
            ++summaries;
        if (path == "/api/v1/nodes")
            EXPECT_NE(seen.dump().find("PartialObjectMetadataList"), std::string::npos);
    }
    // The check requires at least one summary request per node; it does not require exactly one.
    EXPECT_GE(summaries, 50);
}

TEST_F(NodeDisks, ALateKubeletIsLeftOut) {
    auto client = admin_client_of(sim_);
    sim_.seed(Json::array({node("late-a"), node("late-b")}));
    // A 6000 ms delay on late-a is well past the 1500 ms limit given below, so late-a is left out.
    // The call as a whole still succeeds with late-b.
    sim_.fault({{"path", "/api/v1/nodes/late-a/proxy/stats/summary"}, {"delayMs", 6000}});
    auto disks = kube::testing::run_async(
        kube::list_node_disks(client, std::chrono::milliseconds(1500)));
    ASSERT_TRUE(disks.ok());
    std::vector<std::string> got;
    for (const auto& disk : *disks)
        got.push_back(disk.name);
    EXPECT_EQ(std::count(got.begin(), got.end(), "late-a"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "late-b"), 1);
}

TEST_F(NodeDisks, AFailingNodeListIsTheCommandsError) {
    sim_.fault({{"path", "/api/v1/nodes"}, {"status", 403}});
    // Unlike a failing node, a refused node list fails the whole command, and the 403 surfaces as
    // the code "forbidden".
    auto error = failed("node_disks", {{"id", id_}});
    EXPECT_EQ(error["code"], "forbidden");
}

} // namespace
} // namespace velor::views_test
