// One-off lists against the simulator: the scope chosen from the query and the kind, one page
// of at most 500, selectors passed through, Secrets blanked, answers split into items as they
// stream (also with awkward texts inside), every page walked by the paged form.
#include <gtest/gtest.h>

#include "kube/list.hpp"
#include "unit/kube/commands_fixture.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::kube {
namespace {

using testing::Json;

// Targets given as group, version, kind, plural and a namespaced flag. Nodes carry false, so a
// namespace in their query must not reach the path.
const WatchTarget config_maps{"", "v1", "ConfigMap", "configmaps", true};
const WatchTarget nodes{"", "v1", "Node", "nodes", false};
const WatchTarget secrets{"", "v1", "Secret", "secrets", true};

// Labels are always written, empty by default, so the selector test can set them while other tests
// need not.
Json config_map(const std::string& ns, const std::string& name, Json data = Json::object(),
                Json labels = Json::object()) {
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
            {"data", data}};
}

// The listed texts read back as trees (each must be compact JSON as dump() writes it).
Result<std::vector<Json>> list(const WatchTarget& target, ListQuery query) {
    // A fresh admin client for each call. A failed list returns its error as is, with no objects.
    auto client = testing::admin_client();
    auto texts = testing::run_async(list_objects(client, target, query));
    if (!texts.ok())
        return texts.error();
    std::vector<Json> objects;
    for (const auto& text : *texts) {
        objects.push_back(Json::parse(text));
        // nlohmann's default dump is compact with keys in sorted order. Each listed text must
        // therefore already be in exactly that form, not the server's formatting.
        EXPECT_EQ(objects.back().dump(), text);
    }
    return objects;
}

// Every namespace also holds the cluster's CA bundle; it is left out of the names compared.
constexpr std::string_view root_ca = "kube-root-ca.crt";

// Names keep the list order, so they can be compared with the server's own order.
std::vector<std::string> names_of(const std::vector<Json>& objects) {
    std::vector<std::string> names;
    for (const auto& object : objects)
        if (object["metadata"]["name"] != root_ca)
            names.push_back(object["metadata"]["name"]);
    return names;
}

// The same filter on whole objects, for tests that index the remaining items by position.
std::vector<Json> without_root_ca(std::vector<Json> objects) {
    std::erase_if(objects, [](const Json& o) { return o["metadata"]["name"] == root_ca; });
    return objects;
}

// Null when the log is empty. clean_sim empties the log, so right after one list this is that
// list's request.
Json last_list_request() {
    auto requests = testing::sim().requests();
    return requests.empty() ? Json() : requests.back();
}

// The object form skips unknown keys and treats null as absent. The array form must have exactly
// three entries, in the order namespace, field selector, label selector. An empty object is a
// query with nothing set.
TEST(ReadListQuery, ObjectAndArrayForms) {
    auto object = read_list_query(Json{{"namespace", "a"}, {"labelSelector", nullptr}, {"x", 1}});
    ASSERT_TRUE(object.ok()) << object.reason();
    EXPECT_EQ(*object, (ListQuery{"a", std::nullopt, std::nullopt}));
    auto array = read_list_query(Json::array({nullptr, "status.phase=Running", "app=x"}));
    ASSERT_TRUE(array.ok()) << array.reason();
    EXPECT_EQ(*array, (ListQuery{std::nullopt, "status.phase=Running", "app=x"}));
    EXPECT_TRUE(read_list_query(Json::object()).ok());
    EXPECT_EQ(read_list_query(Json{{"namespace", 3}}).reason(),
              "invalid type: integer `3`, expected a string");
    EXPECT_EQ(read_list_query(Json::array({nullptr})).reason(),
              "invalid length 1, expected struct ListQuery with 3 elements");
}

TEST(ListObjects, ScopeFollowsTheQueryAndTheKind) {
    auto& sim = testing::clean_sim();
    sim.seed(Json::array({config_map("list-a", "one"), config_map("list-b", "two")}));

    // A namespace puts it in the path. Every first page asks for limit "500", passed as a string.
    auto one_namespace = list(config_maps, {"list-a", std::nullopt, std::nullopt});
    ASSERT_TRUE(one_namespace.ok()) << testing::describe(one_namespace.error());
    EXPECT_EQ(names_of(*one_namespace), (std::vector<std::string>{"one"}));
    auto request = last_list_request();
    EXPECT_EQ(request["path"], "/api/v1/namespaces/list-a/configmaps");
    EXPECT_EQ(request["query"], (Json{{"limit", "500"}}));

    // An empty query lists all namespaces through the cluster-wide path.
    auto everywhere = list(config_maps, {});
    ASSERT_TRUE(everywhere.ok());
    EXPECT_EQ(last_list_request()["path"], "/api/v1/configmaps");
    auto names = names_of(*everywhere);
    EXPECT_NE(std::find(names.begin(), names.end(), "one"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "two"), names.end());

    // A namespace given for a cluster-scoped kind is ignored.
    auto all_nodes = list(nodes, {"list-a", std::nullopt, std::nullopt});
    ASSERT_TRUE(all_nodes.ok());
    EXPECT_EQ(last_list_request()["path"], "/api/v1/nodes");

    // An unknown namespace is no error. The raw result is empty, without even a CA bundle.
    auto empty = list(config_maps, {"list-nothing-here", std::nullopt, std::nullopt});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

// Both selectors go to the server verbatim under their own keys. Here only x1 passes the field
// selector, though both pass the label selector.
TEST(ListObjects, SelectorsArePassedThroughAndJudgedByTheCluster) {
    auto& sim = testing::clean_sim();
    sim.seed(Json::array({config_map("list-sel", "x1", {}, {{"app", "x"}}),
                          config_map("list-sel", "y1", {}, {{"app", "y"}})}));
    auto selected = list(config_maps, {"list-sel", "metadata.name=x1", "app in (x, y)"});
    ASSERT_TRUE(selected.ok()) << testing::describe(selected.error());
    EXPECT_EQ(names_of(*selected), (std::vector<std::string>{"x1"}));
    EXPECT_EQ(last_list_request()["query"], (Json{{"limit", "500"},
                                                  {"labelSelector", "app in (x, y)"},
                                                  {"fieldSelector", "metadata.name=x1"}}));
    // The malformed label selector gets a 400 from the server. That maps through the status rows
    // to a connection code whose message names 400.
    auto refused = list(config_maps, {"list-sel", std::nullopt, "app in (("});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::connection);
    EXPECT_EQ(refused.error().message(), "The cluster returned an error (400).");
}

// 1200 ConfigMaps are created by the simulator's bulk endpoint, more than two pages' worth.
TEST(ListObjects, OnePageOfFiveHundredInTheServersOrder) {
    auto& sim = testing::clean_sim();
    sim.admin("POST", "/bulk",
              {{"template", config_map("list-bulk", "cm", {{"k", "v"}})},
               {"count", 1200},
               {"prefix", "cm"}});
    auto first_page = list(config_maps, {"list-bulk", std::nullopt, std::nullopt});
    ASSERT_TRUE(first_page.ok()) << testing::describe(first_page.error());
    // list_objects stops after one page and does not follow the continue token.
    ASSERT_EQ(first_page->size(), 500u);
    // What the server answers to the same page, in its order.
    auto direct = testing::get_json(testing::admin_client(),
                                    "/api/v1/namespaces/list-bulk/configmaps?limit=500");
    ASSERT_TRUE(direct.ok());
    std::vector<std::string> expected;
    for (const auto& item : (*direct)["items"])
        expected.push_back(item["metadata"]["name"]);
    EXPECT_EQ(names_of(*first_page), expected);

    // The paged form reads all 1200, one request per page.
    sim.clear_requests();
    auto client = testing::admin_client();
    std::vector<std::string> all;
    // With 500 per page, the 1200 items come as 500, 500 and 200. That makes three requests, the
    // first without a continue token and the last with one.
    auto walked = testing::run_async(list_all_objects(
        client, config_maps, {"list-bulk", std::nullopt, std::nullopt},
        [&all](std::string text) {
            const Json object = Json::parse(text);
            if (object["metadata"]["name"] != root_ca)
                all.push_back(object["metadata"]["name"]);
        },
        500));
    ASSERT_TRUE(walked.ok()) << testing::describe(walked.error());
    EXPECT_EQ(all.size(), 1200u);
    std::sort(all.begin(), all.end());
    // Sorted and unique proves that no item was delivered twice across page boundaries.
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0]["query"].contains("continue"));
    EXPECT_TRUE(requests[2]["query"].contains("continue"));
}

TEST(ListObjects, SecretsComeBackBlanked) {
    auto& sim = testing::clean_sim();
    sim.seed(Json{{"apiVersion", "v1"},
                  {"kind", "Secret"},
                  {"metadata", {{"name", "creds"}, {"namespace", "list-secrets"}}},
                  {"type", "Opaque"},
                  {"data", {{"user", "YWRtaW4="}, {"pass", "c2VjcmV0"}}}});
    auto listed = list(secrets, {"list-secrets", std::nullopt, std::nullopt});
    ASSERT_TRUE(listed.ok()) << testing::describe(listed.error());
    ASSERT_EQ(listed->size(), 1u);
    const auto& secret = listed->front();
    // Each data value is blanked to an empty string but its key is kept. type stays as it is,
    // managedFields is dropped and uid survives.
    EXPECT_EQ(secret["data"], (Json{{"pass", ""}, {"user", ""}}));
    EXPECT_EQ(secret["type"], "Opaque");
    EXPECT_FALSE(secret["metadata"].contains("managedFields"));
    EXPECT_TRUE(secret["metadata"].contains("uid"));
}

TEST(ListObjects, ItemsWithAwkwardTextSurviveTheStreamingSplit) {
    auto& sim = testing::clean_sim();
    // The values hold brackets, quotes, a backslash and the words items, metadata and continue. A
    // splitter that scanned raw text instead of parsing would cut or misread them. The unicode
    // value mixes raw multi-byte UTF-8 with a backslash escape that must stay literal.
    const Json awkward = {{"items", "]}{[\"\\"},
                          {"metadata", "{\"continue\":\"no\"}"},
                          {"unicode", "\xC3\xA9\xE2\x82\xAC\\u0041"}};
    std::string large(300000, 'x'); // spans many chunks
    sim.seed(Json::array({config_map("list-awkward", "a", awkward),
                          config_map("list-awkward", "b", {{"large", large}})}));
    auto found = list(config_maps, {"list-awkward", std::nullopt, std::nullopt});
    ASSERT_TRUE(found.ok()) << testing::describe(found.error());
    auto listed = without_root_ca(std::move(found).value());
    ASSERT_EQ(listed.size(), 2u);
    // The awkward map comes back equal after the split and reparse.
    EXPECT_EQ(listed[0]["data"], awkward);
    EXPECT_EQ(listed[1]["data"]["large"], large);

    // The page facts come from the list's own metadata, not from an item's text.
    auto client = testing::admin_client();
    std::size_t items = 0;
    // Counts each item handed over by the page stream.
    const ListItemSink count = [&items](Json) {
        ++items;
        return true;
    };
    const std::string path = "/api/v1/namespaces/list-awkward/configmaps";
    const QueryParams params{{"limit", "1"}};
    // A page of one item. The continue token, remaining count and resourceVersion must come from
    // the list's metadata. With 1 item delivered, 2 remain, and the token is not the "no" planted
    // in an item.
    auto page = testing::run_async(stream_list_page(client, path, params, count));
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(items, 1u);
    ASSERT_TRUE(page->continue_token);
    EXPECT_NE(*page->continue_token, "no");
    EXPECT_EQ(page->remaining_items, 2);
    EXPECT_FALSE(page->resource_version.empty());
}

TEST(ListObjects, FailuresAreClassifiedAndNothingPartialIsReturned) {
    auto& sim = testing::clean_sim();
    // Each fault is keyed by path. A 403 reply is classed as forbidden, like a status.
    sim.fault({{"path", "/api/v1/namespaces/list-fail/configmaps"}, {"status", 403}});
    auto forbidden = list(config_maps, {"list-fail", std::nullopt, std::nullopt});
    ASSERT_FALSE(forbidden.ok());
    EXPECT_EQ(forbidden.error().code(), ErrorCode::forbidden);
    sim.admin("DELETE", "/faults");
    sim.fault({{"path", "/api/v1/namespaces/list-fail/configmaps"}, {"drop", true}});
    auto dropped = list(config_maps, {"list-fail", std::nullopt, std::nullopt});
    // Cleared before the assertion, so a failing ASSERT cannot leave the drop fault behind for
    // later tests.
    sim.admin("DELETE", "/faults");
    // A dropped connection yields an error, not the items read so far.
    ASSERT_FALSE(dropped.ok());
}

using ResourceListCommand = testing::ResourceCommands;
using testing::target_json;

TEST_F(ResourceListCommand, ListsWithTheClustersViewOfTheKind) {
    auto& sim = testing::clean_sim();
    sim.seed(Json::array(
        {config_map("cmd-list", "first", {{"k", "v"}}), config_map("cmd-list", "second")}));
    // The front end's kind name and scope do not matter: the cluster's are used.
    auto listed =
        ok("resource_list", {{"id", id_},
                             {"target", target_json("", "v1", "Whatever", "configmaps", false)},
                             {"query", {{"namespace", "cmd-list"}}}});
    // The command answers with a JSON array of the listed objects, keeping the server's order.
    ASSERT_TRUE(listed.is_array());
    auto objects = without_root_ca(listed.get<std::vector<Json>>());
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["metadata"]["name"], "first");
    EXPECT_EQ(objects[0]["data"], (Json{{"k", "v"}}));
    EXPECT_EQ(last_list_request()["path"], "/api/v1/namespaces/cmd-list/configmaps");
    // The array form of the records is read as well.
    auto again =
        ok("resource_list", {{"id", id_},
                             {"target", Json::array({"", "v1", "ConfigMap", "configmaps", true})},
                             {"query", Json::array({"cmd-list", nullptr, nullptr})}});
    // The positional forms of target and query give an identical answer.
    EXPECT_EQ(again, listed);
    // A cluster-scoped kind ignores a valid namespace.
    ok("resource_list", {{"id", id_},
                         {"target", target_json("", "v1", "Node", "nodes", false)},
                         {"query", {{"namespace", "cmd-list"}}}});
    EXPECT_EQ(last_list_request()["path"], "/api/v1/nodes");
}

// A bad namespace is reported as invalid_input even with an unknown cluster id. It is reported for
// the cluster-scoped kind too, where it would be ignored. Only with valid arguments does the
// unknown id become not_found.
TEST_F(ResourceListCommand, NamesAreCheckedBeforeTheClusterIsLookedAt) {
    for (const auto& target : {target_json("", "v1", "ConfigMap", "configmaps", true),
                               target_json("", "v1", "Node", "nodes", false)}) {
        auto error = failed("resource_list", {{"id", "no-such-cluster"},
                                              {"target", target},
                                              {"query", {{"namespace", "Not_Valid"}}}});
        EXPECT_EQ(error["code"], "invalid_input");
        EXPECT_EQ(error["message"], "This is not a valid namespace name.");
        EXPECT_EQ(error["detail"], "Not_Valid");
    }
    EXPECT_EQ(failed("resource_list", {{"id", "no-such-cluster"},
                                       {"target", target_json("", "v1", "Pod", "pods", true)},
                                       {"query", Json::object()}})["code"],
              "not_found");
    auto rejected =
        call("resource_list",
             {{"id", id_}, {"target", Json::array({"", "v1", "Pod"})}, {"query", Json::object()}});
    // A three-element target fails while the arguments are decoded. The call is rejected with a
    // text, not failed with an error object.
    EXPECT_EQ(rejected.kind, CallResult::Kind::rejected);
    EXPECT_EQ(rejected.text, "invalid args `target` for command `resource_list`: invalid length "
                             "3, expected struct WatchTarget with 5 elements");
}

// An unserved group, version and plural gives not_found with a refresh hint. The detail is
// "group/version plural", so the core group shows as "/v1". A plural with a capital, "Pods", is
// not served.
TEST_F(ResourceListCommand, KindsTheClusterDoesNotServe) {
    auto error =
        failed("resource_list",
               {{"id", id_},
                {"target", target_json("apps", "v1beta1", "Deployment", "deployments", true)},
                {"query", Json::object()}});
    EXPECT_EQ(error["code"], "not_found");
    EXPECT_EQ(error["message"], "This resource kind is not available on the cluster.");
    EXPECT_EQ(error["detail"], "apps/v1beta1 deployments");
    EXPECT_EQ(error["hint"], "Refresh the cluster's resource kinds (e.g. after installing a CRD).");
    EXPECT_EQ(failed("resource_list", {{"id", id_},
                                       {"target", target_json("", "v1", "Pod", "Pods", true)},
                                       {"query", Json::object()}})["detail"],
              "/v1 Pods");
}

} // namespace
} // namespace velor::kube
