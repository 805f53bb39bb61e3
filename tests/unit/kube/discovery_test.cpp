// Discovery against the simulator (aggregated documents, the legacy fallback giving the same
// kinds, recommended versions only, no subresources, the order) and the cache's freshness.
#include <algorithm>

#include <gtest/gtest.h>

#include "kube/discovery.hpp"
#include "runtime/clock.hpp"
#include "unit/kube/commands_fixture.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::kube {
namespace {

using namespace std::chrono_literals;
using testing::Json;

Result<std::vector<DiscoveredKind>> discover(const KubeClient& client) {
    return testing::run_async(discover_kinds(client));
}

const DiscoveredKind* find_kind(const std::vector<DiscoveredKind>& kinds, std::string_view group,
                                std::string_view plural) {
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const DiscoveredKind& k) {
        return k.group == group && k.plural == plural;
    });
    return it == kinds.end() ? nullptr : &*it;
}

Json crd(const std::string& group, const std::string& plural, const std::string& kind,
         const std::vector<std::string>& versions, const std::string& scope = "Namespaced") {
    Json list = Json::array();
    for (const auto& version : versions)
        list.push_back(
            {{"name", version},
             {"served", true},
             {"storage", version == versions.front()},
             {"subresources", {{"status", Json::object()}}},
             {"schema",
              {{"openAPIV3Schema",
                {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}});
    return {
        {"apiVersion", "apiextensions.k8s.io/v1"},
        {"kind", "CustomResourceDefinition"},
        {"metadata", {{"name", plural + "." + group}}},
        {"spec",
         {{"group", group},
          {"scope", scope},
          {"names",
           {{"plural", plural}, {"singular", kind}, {"kind", kind}, {"listKind", kind + "List"}}},
          {"versions", list}}}};
}

TEST(DiscoverKinds, AggregatedDocumentsInGroupAndKindOrder) {
    auto& sim = testing::clean_sim();
    auto client = testing::admin_client();
    auto kinds = discover(client);
    ASSERT_TRUE(kinds.ok()) << testing::describe(kinds.error());
    // Two requests, both asking for the aggregated form.
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
        EXPECT_EQ(request["headers"]["accept"], std::string(aggregated_discovery_accept));

    ASSERT_FALSE(kinds->empty());
    EXPECT_EQ(kinds->front().group, "");
    EXPECT_TRUE(std::is_sorted(kinds->begin(), kinds->end(), [](const auto& a, const auto& b) {
        return a.group != b.group ? a.group < b.group : a.kind < b.kind;
    }));
    for (const auto& kind : *kinds)
        EXPECT_EQ(kind.plural.find('/'), std::string::npos) << kind.plural;
    const auto* pods = find_kind(*kinds, "", "pods");
    ASSERT_TRUE(pods);
    EXPECT_EQ(pods->kind, "Pod");
    EXPECT_EQ(pods->version, "v1");
    EXPECT_TRUE(pods->namespaced);
    // The verbs exactly as the server lists them.
    auto legacy = testing::get_json(client, "/api/v1");
    ASSERT_TRUE(legacy.ok());
    for (const auto& resource : (*legacy)["resources"]) {
        if (resource["name"] == "pods") {
            EXPECT_EQ(Json(pods->verbs), resource["verbs"]);
        }
    }
    const auto* nodes = find_kind(*kinds, "", "nodes");
    ASSERT_TRUE(nodes);
    EXPECT_FALSE(nodes->namespaced);
    const auto* deployments = find_kind(*kinds, "apps", "deployments");
    ASSERT_TRUE(deployments);
    EXPECT_EQ(deployments->kind, "Deployment");
    // Core kinds, then apps, then batch.
    auto first_of = [&](std::string_view group) {
        return std::find_if(kinds->begin(), kinds->end(),
                            [&](const auto& k) { return k.group == group; }) -
               kinds->begin();
    };
    EXPECT_LT(first_of("apps"), first_of("batch"));
    EXPECT_LT(0, first_of("apps"));
}

TEST(DiscoverKinds, LegacyFallbackGivesTheSameKinds) {
    auto& sim = testing::clean_sim();
    auto client = testing::admin_client();
    auto aggregated = discover(client);
    ASSERT_TRUE(aggregated.ok());
    // The first /apis answer fails: the aggregated attempt is given up, the legacy one works.
    sim.fault({{"path", "/apis"}, {"status", 406}, {"times", 1}});
    sim.clear_requests();
    auto legacy = discover(client);
    ASSERT_TRUE(legacy.ok()) << testing::describe(legacy.error());
    EXPECT_EQ(*legacy, *aggregated);
    EXPECT_GT(sim.requests().size(), 4u); // one request per group version
    // Both failing: the legacy failure, classified.
    sim.fault({{"path", "/apis"}, {"status", 503}});
    auto failed = discover(client);
    sim.admin("DELETE", "/faults");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), ErrorCode::connection);
    EXPECT_EQ(failed.error().message(), "The cluster returned an error (503).");
}

TEST(DiscoverKinds, OnlyTheRecommendedVersionOfAGroup) {
    auto& sim = testing::clean_sim();
    sim.seed(Json::array({crd("disco.example.com", "widgets", "Widget", {"v1", "v1beta1"}),
                          crd("disco.example.com", "gadgets", "Gadget", {"v1beta1"}, "Cluster")}));
    auto client = testing::admin_client();
    for (bool legacy : {false, true}) {
        if (legacy)
            sim.fault({{"path", "/apis"}, {"status", 404}, {"times", 1}});
        auto kinds = discover(client);
        ASSERT_TRUE(kinds.ok()) << testing::describe(kinds.error());
        const auto* widgets = find_kind(*kinds, "disco.example.com", "widgets");
        ASSERT_TRUE(widgets) << legacy;
        EXPECT_EQ(widgets->version, "v1");
        EXPECT_EQ(std::count_if(kinds->begin(), kinds->end(),
                                [](const auto& k) { return k.group == "disco.example.com"; }),
                  1)
            << "gadgets are served only in v1beta1, which is not recommended";
    }
}

TEST(AggregatedDocument, VersionsAreTakenInTheServersOrder) {
    const Json document = {
        {"kind", "APIGroupDiscoveryList"},
        {"items",
         {{{"metadata", {{"name", "g.io"}}},
           {"versions",
            {{{"version", "v2"},
              {"resources",
               {{{"resource", "things"},
                 {"responseKind", {{"kind", "Thing"}}},
                 {"scope", "Cluster"},
                 {"verbs", {"get"}}},
                {{"resource", "things/status"}, {"scope", "Cluster"}}}}},
             {{"version", "v1"},
              {"resources", {{{"resource", "old"}, {"scope", "Namespaced"}}}}}}}}}}};
    auto kinds = kinds_of_aggregated_document(document);
    ASSERT_TRUE(kinds);
    ASSERT_EQ(kinds->size(), 1u);
    EXPECT_EQ(kinds->front(), (DiscoveredKind{"g.io", "v2", "Thing", "things", {"get"}, false}));
    EXPECT_FALSE(kinds_of_aggregated_document(Json{{"kind", "APIGroupList"}}));
}

TEST(DiscoveredKindsJson, KeysInTheirOrder) {
    EXPECT_EQ(write_discovered_kinds({{"", "v1", "Pod", "pods", {"get", "list"}, true}}),
              R"([{"group":"","version":"v1","kind":"Pod","plural":"pods","namespaced":true,)"
              R"("verbs":["get","list"]}])");
    EXPECT_EQ(write_discovered_kinds({}), "[]");
}

TEST(SortDiscoveredKinds, ByGroupThenKindKeepingTies) {
    std::vector<DiscoveredKind> kinds{{"b", "v1", "A", "a1", {}, true},
                                      {"", "v1", "Z", "z", {}, true},
                                      {"b", "v1", "A", "a2", {}, true},
                                      {"a", "v1", "B", "b", {}, true},
                                      {"ab", "v1", "A", "x", {}, true}};
    sort_discovered_kinds(kinds);
    std::vector<std::string> plurals;
    for (const auto& kind : kinds)
        plurals.push_back(kind.plural);
    EXPECT_EQ(plurals, (std::vector<std::string>{"z", "b", "x", "a1", "a2"}));
}

TEST(DiscoveryCache, FreshForSixHundredSeconds) {
    runtime::ManualClock clock;
    DiscoveryCache cache(clock);
    EXPECT_FALSE(cached_discovery(cache, "c1"));
    auto stored = store_discovery(cache, "c1", {{"", "v1", "Pod", "pods", {}, true}});
    ASSERT_TRUE(stored.ok());
    clock.advance(599900ms);
    auto held = cached_discovery(cache, "c1");
    ASSERT_TRUE(held);
    EXPECT_EQ(held.get(), stored->get());
    EXPECT_FALSE(cached_discovery(cache, "c2"));
    clock.advance(100ms);
    EXPECT_FALSE(cached_discovery(cache, "c1"));
    // A new store replaces the entry; the old list stays valid for its holder.
    ASSERT_TRUE(store_discovery(cache, "c1", {}).ok());
    auto fresh = cached_discovery(cache, "c1");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->empty());
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(held->front().plural, "pods");
    cache.forget("c1");
    EXPECT_FALSE(cached_discovery(cache, "c1"));
}

using ClusterDiscoveryCommand = testing::ResourceCommands;

TEST_F(ClusterDiscoveryCommand, CachedUntilRefreshedAndKeptOnAFailedRefresh) {
    auto& sim = testing::clean_sim();
    auto answer = call("cluster_discovery", {{"id", id_}, {"refresh", false}});
    ASSERT_EQ(answer.kind, CallResult::Kind::resolved) << answer.text;
    // Each kind's keys in their order.
    EXPECT_NE(answer.text.find(R"({"group":"","version":"v1","kind":"Pod","plural":"pods",)"
                               R"("namespaced":true,"verbs":[)"),
              std::string::npos);
    auto first = Json::parse(answer.text);
    ASSERT_TRUE(first.is_array());
    const auto requests_after_first = sim.requests().size();
    EXPECT_EQ(requests_after_first, 2u);
    bool saw_pods = false;
    for (const auto& kind : first)
        if (kind["group"] == "" && kind["plural"] == "pods") {
            saw_pods = true;
            EXPECT_EQ(kind["namespaced"], true);
        }
    EXPECT_TRUE(saw_pods);
    // From the cache: no request at all.
    EXPECT_EQ(ok("cluster_discovery", {{"id", id_}, {"refresh", false}}), first);
    EXPECT_EQ(sim.requests().size(), requests_after_first);

    // A custom resource installed later shows only after a refresh.
    // A name of its own on every run: the simulator outlives a repeated test.
    static int runs = 0;
    const auto plural = "sprockets" + std::to_string(++runs);
    sim.seed(crd("later.example.com", plural, "Sprocket" + std::to_string(runs), {"v1"}));
    auto has_sprockets = [&plural](const Json& kinds) {
        return std::any_of(kinds.begin(), kinds.end(),
                           [&plural](const Json& k) { return k["plural"] == plural; });
    };
    EXPECT_FALSE(has_sprockets(ok("cluster_discovery", {{"id", id_}, {"refresh", false}})));
    auto refreshed = ok("cluster_discovery", {{"id", id_}, {"refresh", true}});
    EXPECT_TRUE(has_sprockets(refreshed));

    // A failed refresh returns the error and keeps the earlier list.
    sim.fault({{"path", "/api"}, {"status", 500}});
    auto error = failed("cluster_discovery", {{"id", id_}, {"refresh", true}});
    sim.admin("DELETE", "/faults");
    EXPECT_EQ(error["message"], "The cluster returned an error (500).");
    EXPECT_EQ(ok("cluster_discovery", {{"id", id_}, {"refresh", false}}), refreshed);
}

TEST_F(ClusterDiscoveryCommand, ArgumentsAndUnknownClusters) {
    auto missing = call("cluster_discovery", {{"id", id_}});
    EXPECT_EQ(missing.kind, CallResult::Kind::rejected);
    EXPECT_EQ(failed("cluster_discovery", {{"id", "no-such-cluster"}, {"refresh", false}})["code"],
              "not_found");
}

} // namespace
} // namespace velor::kube
