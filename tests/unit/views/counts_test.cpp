// Resource counts through the dispatcher against the simulator: sums over namespaces, kinds the
// cluster does not serve, failing and forbidden namespaces, the limit of 200 kinds, and the
// permits that let only six kinds count at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kube/counts.hpp"
#include "unit/views/views_fixture.hpp"

namespace velor::views_test {
namespace {

class ResourceCounts : public ViewCommands {
protected:
    void SetUp() override {
        ViewCommands::SetUp();
        if (seeded_)
            return;
        for (int i = 0; i < 2; ++i)
            sim_.seed(running_pod("count-a", "a-" + std::to_string(i)));
        for (int i = 0; i < 3; ++i)
            sim_.seed(running_pod("count-b", "b-" + std::to_string(i)));
        sim_.seed(running_pod("count-c", "only"));
        sim_.seed(running_pod("count-d", "d-0")); // a namespace with no services
        seeded_ = true;
    }
    Json counts(Json targets, Json namespaces) {
        return ok("resource_counts",
                  {{"id", id_}, {"targets", std::move(targets)}, {"namespaces", std::move(namespaces)}});
    }
    static inline bool seeded_ = false;
};

Json services_target() {
    return target_json("", "v1", "Service", "services", true);
}
Json namespaces_target() {
    return target_json("", "v1", "Namespace", "namespaces", false);
}
Json unknown_target() {
    return target_json("example.com", "v1", "Widget", "widgets", true);
}

TEST_F(ResourceCounts, OneNumberPerKindInOrder) {
    auto reply = counts({pods_target(), unknown_target(), services_target()}, {"count-a", "count-b"});
    EXPECT_EQ(reply, Json({5, nullptr, 0}));
    EXPECT_EQ(counts({pods_target()}, {"count-c"}), Json({1}));
    EXPECT_EQ(counts({pods_target()}, {"count-empty"}), Json({0}));
    EXPECT_EQ(counts(Json::array(), {"count-a"}), Json::array());

    // A cluster-scoped kind is counted once over the cluster, whatever the namespaces.
    auto all = counts({namespaces_target()}, Json::array())[0];
    ASSERT_TRUE(all.is_number());
    EXPECT_EQ(counts({namespaces_target()}, {"count-a", "count-b"}), Json({all}));
    EXPECT_GE(all.get<int>(), 4);
}

TEST_F(ResourceCounts, EachCountIsOneRequestOfAtMostOneObject) {
    sim_.clear_requests();
    EXPECT_EQ(counts({pods_target()}, {"count-a", "count-b"}), Json({5}));
    std::vector<std::string> paths;
    for (const auto& seen : sim_.requests()) {
        auto path = seen["path"].get<std::string>();
        if (!path.ends_with("/pods"))
            continue;
        paths.push_back(path);
        EXPECT_NE(seen.dump().find("PartialObjectMetadataList"), std::string::npos) << seen.dump();
        EXPECT_EQ(seen["query"].value("limit", ""), "1") << seen["query"].dump();
        EXPECT_FALSE(seen["query"].contains("labelSelector"));
        EXPECT_FALSE(seen["query"].contains("resourceVersion"));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/namespaces/count-a/pods",
                                                "/api/v1/namespaces/count-b/pods"}));
}

TEST_F(ResourceCounts, AFailingNamespaceMakesItsKindNull) {
    sim_.fault({{"path", "/api/v1/namespaces/count-b/pods"}, {"status", 403}});
    EXPECT_EQ(counts({pods_target(), services_target()}, {"count-a", "count-b"}), Json({nullptr, 0}));
    EXPECT_EQ(counts({pods_target()}, {"count-a"}), Json({2}));
}

TEST_F(ResourceCounts, TwoHundredKindsAtMost) {
    Json many = Json::array();
    for (int i = 0; i < 200; ++i)
        many.push_back(pods_target());
    auto reply = counts(many, {"count-c"});
    ASSERT_EQ(reply.size(), 200u);
    EXPECT_EQ(reply[199], 1);

    many.push_back(pods_target());
    sim_.clear_requests();
    auto error = failed("resource_counts",
                        {{"id", id_}, {"targets", many}, {"namespaces", {"count-c"}}});
    EXPECT_EQ(error, Json({{"code", "invalid_input"},
                           {"message", "Too many kinds in one request."},
                           {"detail", nullptr},
                           {"hint", nullptr}}));
    for (const auto& seen : sim_.requests())
        EXPECT_FALSE(seen["path"].get<std::string>().ends_with("/pods")) << seen.dump();

    EXPECT_EQ(failed("resource_counts", {{"id", id_}, {"targets", {pods_target()}},
                                         {"namespaces", {"Bad Name"}}})["message"],
              "This is not a valid namespace name.");
}

TEST_F(ResourceCounts, AKindWaitsForAPermit) {
    auto client = admin_client_of(sim_);
    kube::DiscoveryCache cache;
    runtime::Semaphore permits(1);
    auto held = kube::testing::run_async(permits.acquire());
    kube::WatchTarget pods{"", "v1", "Pod", "pods", true};
    const std::vector<std::string> namespaces{"count-c"};
    // Discovery first, so that the only request the count makes is its list.
    ASSERT_TRUE(kube::testing::run_async(
                    kube::resolve_target(cache, "sim", client, pods))
                    .ok());
    sim_.clear_requests();
    auto counted = boost::asio::co_spawn(
        kube::testing::test_runtime().executor(),
        kube::count_kind(client, cache, "sim", permits, pods, namespaces), boost::asio::use_future);
    EXPECT_EQ(counted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(sim_.requests().empty());
    held.release();
    EXPECT_EQ(counted.get(), std::optional<std::uint32_t>(1));
}

} // namespace
} // namespace velor::views_test
