// The readers and checks of the Argo CD subsystem on their own: lenient application summaries,
// address forms, names and revisions, server addresses, the request body of a sync, stream
// lines and log lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "argocd/argocd.hpp"
#include "argocd/ops.hpp"
#include "argocd/watch.hpp"

namespace velor::argocd {
namespace {

using Json = nlohmann::json;

// Runs an application object through parse_argo_app and app_summary_json, then writes the summary
// compactly and parses it again. The tests therefore compare plain JSON values, and nlohmann
// objects compare by content, so the writer's key order never matters here.
Json summary(const Json& app) {
    return Json::parse(common::write_compact(app_summary_json(parse_argo_app(app))));
}

// Pins the summary of an object with no fields at all. The first check also shows that a
// non-object such as the number 42 gives exactly the same summary, so the reader falls back to
// defaults instead of failing.
TEST(ArgoSummary, EmptyObjectTakesTheDefaults) {
    auto s = summary(Json::object());
    EXPECT_EQ(s, summary(Json(42))) << "a non-object reads as an empty one";
    EXPECT_EQ(s["project"], "default");
    EXPECT_EQ(s["sync"], "Unknown");
    EXPECT_EQ(s["health"], "Unknown");
    // With no source given, a single default source is still reported: empty repoUrl, null path
    // and chart, revision HEAD, type Directory and no overrides.
    ASSERT_EQ(s["sources"].size(), 1u);
    EXPECT_EQ(s["sources"][0], Json::parse(R"({"repoUrl":"","path":null,"chart":null,
        "targetRevision":"HEAD","sourceType":"Directory","overrides":[]})"));
    EXPECT_EQ(s["operation"], nullptr);
    EXPECT_EQ(s["autoSync"], false);
    EXPECT_EQ(s["resourceCount"], 0);
    EXPECT_EQ(s["refreshing"], false);
}

TEST(ArgoSummary, SourcesRevisionsPolicyAndOwnersAreReadByTheirRules) {
    // Each field below is chosen to hit one reading rule: a numeric label, an empty refresh
    // annotation, an owner without a name, an empty chart, a numeric targetRevision, an empty helm
    // parameter, automated sync switched off, an empty status revision and a history entry without
    // a time.
    Json app = {
        {"metadata",
         {{"labels", {{"team", "a"}, {"n", 1}}},
          {"annotations", {{"argocd.argoproj.io/refresh", ""}}},
          {"ownerReferences",
           {{{"kind", "ApplicationSet"}}, {{"kind", "ApplicationSet"}, {"name", "b"}}}}}},
        {"spec",
         {{"source",
           {{"chart", ""},
            {"targetRevision", 3},
            {"helm", {{"parameters", {{{"name", "image.tag"}, {"value", "1.2"}}, Json::object()}}}},
            {"kustomize", {{"images", {"app:2"}}}}}},
          {"syncPolicy", {{"automated", {{"enabled", false}, {"selfHeal", true}}}}}}},
        {"status",
         {{"sourceType", ""},
          {"sync", {{"revision", ""}, {"revisions", {1, "abc"}}}},
          {"history", {{{"deployedAt", "t1"}}, Json::object(), {{"deployedAt", "t3"}}}},
          {"operationState", {{"operation", {{"sync", {{"revision", "r9"}}}}}}}}}};
    auto s = summary(app);
    // Only string label values survive, so the numeric label "n":1 is dropped.
    EXPECT_EQ(s["labels"], Json({{"team", "a"}}));
    // The refresh annotation counts as present even though its value is empty.
    EXPECT_EQ(s["refreshing"], true);
    // The first owner is an ApplicationSet without a name, so appSet is null; the later owner
    // named "b" is not consulted.
    EXPECT_EQ(s["appSet"], nullptr) << "the first ApplicationSet owner decides";
    // The empty status sourceType is not used as is; for this source, which carries helm and
    // kustomize blocks, the summary reports Helm.
    EXPECT_EQ(s["sources"][0]["sourceType"], "Helm");
    // An empty chart string reads as null, the same as no chart.
    EXPECT_EQ(s["sources"][0]["chart"], nullptr);
    // The numeric targetRevision 3 is not a string, so the default HEAD is used.
    EXPECT_EQ(s["sources"][0]["targetRevision"], "HEAD");
    // Helm parameters come first as name=value, then kustomize images unchanged. The empty
    // parameter object still yields "=", which shows a missing name and value each read as an
    // empty string.
    EXPECT_EQ(s["sources"][0]["overrides"], Json({"image.tag=1.2", "=", "app:2"}));
    // "enabled": false inside automated turns autoSync off, and selfHeal is then reported false
    // even though the spec sets it to true.
    EXPECT_EQ(s["autoSync"], false);
    EXPECT_EQ(s["selfHeal"], false);
    // The empty sync.revision does not count; from revisions, the number 1 is passed over and the
    // string "abc" is taken.
    EXPECT_EQ(s["revision"], "abc");
    // History entries without deployedAt are dropped, and the rest keep their order.
    EXPECT_EQ(s["deployedAt"], Json({"t1", "t3"}));
    // The operation's revision comes from operationState.operation.sync.revision; with no result
    // data, results is an empty array rather than null.
    EXPECT_EQ(s["operation"]["revision"], "r9");
    EXPECT_EQ(s["operation"]["results"], Json::array());
}

// Accepted names use lowercase letters, digits, '-' and '.'. Refused are: empty, capitals, a
// leading or trailing '-', an empty part between dots, '_', and a 254-character name.
TEST(ArgoChecks, ApplicationNames) {
    for (const char* good : {"argocd", "my-app.v2", "a"})
        EXPECT_TRUE(check_app_ref("argocd", good).ok()) << good;
    for (const std::string& bad : std::vector<std::string>{"", "My-App", "-app", "app-", "a..b",
                                                           "a_b", std::string(254, 'a')})
        EXPECT_FALSE(check_app_ref("argocd", bad).ok()) << bad;
    // The namespace is checked as well: an empty one is refused even with a valid name.
    EXPECT_FALSE(check_app_ref("", "app").ok());
}

// Accepted are a 40-digit hex commit, branch names, tags and slashed names. Refused are: empty,
// 201 characters, a leading or trailing slash, '//', '.' or '..' parts, a space, '~', a non-ASCII
// letter and a line feed.
TEST(ArgoChecks, Revisions) {
    for (const char* good :
         {"0123456789abcdef0123456789abcdef01234567", "main", "v1.2.3", "feature/x"})
        EXPECT_TRUE(check_revision(good).ok()) << good;
    for (std::string bad :
         {std::string(), std::string(201, 'a'), std::string("/a"), std::string("a/"),
          std::string("a//b"), std::string("a/./b"), std::string("../a"), std::string("a b"),
          std::string("a~1"), std::string("t\u00e4g"), std::string("x\ny")})
        EXPECT_FALSE(check_revision(bad).ok()) << bad;
}

TEST(ArgoChecks, AddressesTakeTheirNormalForm) {
    struct Case {
        const char* in;
        const char* out; // null: refused
    };
    for (const auto& c :
         std::vector<Case>{{"https://Argo.Example.com/", "https://argo.example.com"},
                           {"https://argo.example.com:443/x//", "https://argo.example.com/x"},
                           {"http://localhost:8080", "http://localhost:8080"},
                           {"http://127.0.0.1", "http://127.0.0.1"},
                           {"http://[::1]:1", "http://[::1]:1"},
                           {"http://argo.example.com", nullptr},
                           {"https://argo.example.com?", nullptr},
                           {"https://argo.example.com#", nullptr},
                           {"not a url", nullptr}}) {
        auto got = normalize_argo_address(c.in);
        // On an unexpected refusal the error message is compared instead of the address, so the
        // failure output shows why the address was refused.
        if (c.out)
            EXPECT_EQ(got.ok() ? *got : got.error().message(), c.out) << c.in;
        else
            EXPECT_FALSE(got.ok()) << c.in;
    }
}

// Each segment is appended to the base path on its own, so '/' inside a segment becomes %2F and
// "." or ".." segments are dropped. A trailing slash on the base is not doubled. Query pairs are
// form-encoded: a space becomes '+' and '&' becomes %26.
TEST(ArgoClientAddress, SegmentsAreEncodedOnePerSegmentAndPairsFormEncoded) {
    auto base = [](const char* text) { return boost::urls::url(text); };
    EXPECT_EQ(argo_url(base("https://a.example/"), {"api", "v1", "applications"}),
              "https://a.example/api/v1/applications");
    EXPECT_EQ(argo_url(base("https://a.example/argocd/"), {"api"}), "https://a.example/argocd/api");
    EXPECT_EQ(argo_url(base("https://a.example/argocd"), {"a/b", ".", ".."}),
              "https://a.example/argocd/a%2Fb");
    EXPECT_EQ(argo_url(base("https://a.example"), {"x"}, {{"q", "a b&c"}}),
              "https://a.example/x?q=a+b%26c");
}

TEST(ArgoStatus, StatusTableAndDetails) {
    // HTTP 422 maps to invalid_input, 408 to connection and 409 to conflict; 401 also carries a
    // hint for the user.
    EXPECT_EQ(check_argo_status(422, "d").code(), ErrorCode::invalid_input);
    EXPECT_EQ(check_argo_status(408, "d").code(), ErrorCode::connection);
    EXPECT_EQ(check_argo_status(409, "d").code(), ErrorCode::conflict);
    EXPECT_TRUE(check_argo_status(401, "d").hint().has_value());
    // An "items" member that is null counts as an empty list.
    EXPECT_EQ(argo_items(Json::parse(R"({"items":null})")).size(), 0u);
}

TEST(ArgoClassification, ServerAddressesAndLabels) {
    // Surrounding blanks, host case and a trailing slash are ignored when comparing addresses, but
    // an explicit :443 makes the two addresses differ.
    EXPECT_TRUE(same_server_address(" https://K.example/ ", "https://k.example"));
    EXPECT_FALSE(same_server_address("https://k.example:443", "https://k.example"));
    ArgoInstance instance;
    instance.environment = Environment::test;
    ArgoAppSummary app;
    // The app points at its cluster by dest_name, which matches the cluster's name "prod".
    app.dest_name = "prod";
    ArgoCluster labelled;
    labelled.name = "prod";
    labelled.server = "https://p";
    labelled.labels = {{"env", " prod"}};
    EXPECT_FALSE(classify_app_env(instance, {app}, {labelled}, {})) << "blanks are not trimmed";
    labelled.labels = {{"stage", "PRODuction"}};
    // Label values are compared without regard to case, a "stage" key is consulted as well as
    // "env", and "production" counts as prod.
    EXPECT_TRUE(classify_app_env(instance, {app}, {labelled}, {}));
    instance.environment = Environment::prod;
    // A prod instance counts as prod even when it has no apps and no clusters.
    EXPECT_TRUE(classify_app_env(instance, {}, {}, {}));
}

TEST(ArgoSyncBody, MembersInKeyOrderWithOptionalParts) {
    // apply_only together with force gives strategy apply with force true. Replace and
    // ServerSideApply become syncOptions items, and the empty resources list is left out of the
    // body. The keys come out sorted.
    ArgoSyncOptions options;
    options.apply_only = true;
    options.force = true;
    options.replace = true;
    options.server_side_apply = true;
    options.resources = std::vector<ArgoResourceRef>{};
    EXPECT_EQ(sync_body({"argocd", "web"}, options).dump(),
              R"({"appNamespace":"argocd","dryRun":false,"name":"web","prune":false,)"
              R"("strategy":{"apply":{"force":true}},"syncOptions":{"items":["Replace=true",)"
              R"("ServerSideApply=true"]}})");
}

// A "data: " prefix and a trailing carriage return are stripped before the JSON is read. MODIFIED
// yields an upsert, and DELETED yields a key of the form namespace/name, which is "/a" when there
// is no namespace.
TEST(ArgoStream, LinesWithAndWithoutDataPrefixReadAlike) {
    const std::string event =
        R"({"result":{"type":"MODIFIED","application":{"metadata":{"name":"a","namespace":"n"}}}})";
    auto plain = parse_stream_line(event);
    auto prefixed = parse_stream_line("data: " + event + "\r");
    ASSERT_TRUE(plain && prefixed);
    EXPECT_EQ(std::get<StreamUpsert>(*plain).app.name, "a");
    EXPECT_EQ(std::get<StreamUpsert>(*prefixed).app.name, "a");
    auto deleted = parse_stream_line(
        R"(data: {"result":{"type":"DELETED","application":{"metadata":{"name":"a"}}}})");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(std::get<StreamDeleted>(*deleted).key, "/a");
    // Comment lines, events whose application has no name, and text that is not JSON all yield
    // nothing rather than an error.
    EXPECT_FALSE(parse_stream_line(": keep-alive"));
    EXPECT_FALSE(parse_stream_line(R"({"result":{"type":"DELETED","application":{}}})"));
    EXPECT_FALSE(parse_stream_line("{broken"));
}

// The log text is split on line feeds, with a trailing carriage return tolerated. Lines that are
// not JSON and the final line marked last are skipped, and podName, timeStamp and content become
// pod, time and text.
TEST(ArgoLogs, EndMarkerAndBadLinesAreSkipped) {
    auto lines =
        parse_log_lines("{\"result\":{\"content\":\"a\",\"podName\":\"p\",\"timeStamp\":\"t\"}}\r\n"
                        "not json\n"
                        "{\"result\":{\"content\":\"\",\"last\":true}}\n");
    EXPECT_EQ(common::write_compact(lines), R"([{"pod":"p","time":"t","text":"a"}])");
}

} // namespace
} // namespace velor::argocd
