// Argo CD applications through the dispatcher against the simulator: lists, catalogues,
// detail, tree, diff, events, activity, revisions and logs.
#include "unit/argocd/argo_fixture.hpp"

namespace velor::argocd::testing {
namespace {

// The in-cluster API address, used as each application's destination and as the cluster server in
// the catalogues.
const std::string local_cluster = "https://kubernetes.default.svc";

class ArgoApps : public ArgoCommands {
protected:
    // The request log is cleared after saving, so each test counts only its own requests.
    void SetUp() override {
        ArgoCommands::SetUp();
        id_ = save_instance();
        sim_.clear_requests();
    }
    std::string id_;
};

TEST_F(ArgoApps, ListsSummariesInAnswerOrder) {
    Json web = argo_app("web", local_cluster, "OutOfSync", "Degraded");
    // syncPolicy.automated makes autoSync true, and its selfHeal flag becomes selfHeal.
    web["spec"]["syncPolicy"] = {{"automated", {{"selfHeal", true}}}};
    // Two resources: one out of sync and degraded, one synced with no health, which is not counted
    // as unhealthy.
    web["status"]["resources"] = {{{"status", "OutOfSync"}, {"health", {{"status", "Degraded"}}}},
                                  {{"status", "Synced"}}};
    sim_.put_apps(Json::array({web, argo_app("api", local_cluster)}));
    auto apps = ok("argocd_apps", {{"id", id_}});
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0]["name"], "web");
    EXPECT_EQ(apps[0]["sync"], "OutOfSync");
    EXPECT_EQ(apps[0]["autoSync"], true);
    EXPECT_EQ(apps[0]["selfHeal"], true);
    EXPECT_EQ(apps[0]["resourceCount"], 2);
    EXPECT_EQ(apps[0]["outOfSyncCount"], 1);
    EXPECT_EQ(apps[0]["unhealthyCount"], 1);
    // The source has only a repo and a path and is reported as a Directory source.
    EXPECT_EQ(apps[0]["sources"][0]["sourceType"], "Directory");
    // Pins the summary at 28 fields, so adding or dropping one breaks this test.
    EXPECT_EQ(apps[0].size(), 28u);
    EXPECT_EQ(apps[1]["name"], "api");
}

TEST_F(ArgoApps, ServerRefusalsBecomeTheirErrors) {
    struct Case {
        int status;
        std::string code;
        std::string message;
    };
    // 401 and 403 keep their own codes, 503 counts as a connection error and 422 as invalid input.
    // The detail keeps the status and the server's message.
    for (const auto& c :
         std::vector<Case>{{401, "unauthorized", "Argo CD did not accept the sign-in."},
                           {403, "forbidden", "Your Argo CD role does not allow this."},
                           {503, "connection", "Argo CD answered with an error."},
                           {422, "invalid_input", "Argo CD refused the request."}}) {
        // times 1 makes each injected answer serve a single request, so each pass sets its own.
        sim_.fault({{"path", "/api/v1/applications"},
                    {"status", c.status},
                    {"times", 1},
                    {"message", "told so"}});
        auto error = failed("argocd_apps", {{"id", id_}});
        EXPECT_EQ(error["code"], c.code);
        EXPECT_EQ(error["message"], c.message);
        EXPECT_EQ(error["detail"], "HTTP " + std::to_string(c.status) + ": told so");
    }
}

// A redirect is followed, but the token never goes to another origin.
TEST_F(ArgoApps, NoTokenFollowsARedirectToAnotherOrigin) {
    // The port is the text after the last ':' of the simulator URL.
    auto port = sim_.url().substr(sim_.url().rfind(':') + 1);
    // The redirect points at the same port under the name localhost, which the client treats as
    // another origin.
    sim_.fault({{"path", "/api/v1/applications"},
                {"status", 302},
                {"times", 1},
                {"location", "http://localhost:" + port + "/api/v1/applications"}});
    auto error = failed("argocd_apps", {{"id", id_}});
    // Without the token the followed request is refused, and that refusal is what the command
    // reports.
    EXPECT_EQ(error["code"], "unauthorized") << "the other origin saw no token";
    auto requests = sim_.requests();
    // Exactly two requests: the first with the token, the followed redirect without it.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["authorization"], "Bearer tok");
    EXPECT_EQ(requests[1]["authorization"], nullptr);
}

TEST_F(ArgoApps, CataloguesAreReadLeniently) {
    // Every catalogue carries odd or mistyped values that are expected to be skipped or mended
    // rather than fail the command.
    sim_.put_state(
        {{"clusters",
          {{{"name", "in-cluster"},
            {"server", local_cluster},
            {"info", {{"connectionState", {{"status", "Successful"}}}, {"applicationsCount", -1}}},
            {"connectionState", {{"status", "Failed"}}},
            {"labels", {{"env", "prod"}, {"n", 1}}}}}},
         {"projects",
          {{{"metadata", {{"name", "default"}}},
            {"spec",
             {{"clusterResourceWhitelist",
               {{{"group", ""}, {"kind", "Namespace"}},
                {{"group", "apps"}, {"kind", "Deployment"}}}},
              {"roles", {{{"name", "ci"}, {"policies", {"p, a", "p, b", "p, c", 4}}}}}}}}}},
         {"repos", {{{"repo", "https://git.example/apps.git"}}}},
         {"appSets",
          {{{"metadata", {{"name", "set"}, {"namespace", "argocd"}}},
            {"spec",
             {{"generators", {{{"list", Json::object()}}, "x", {{"selector", 1}, {"clusters", 2}}}},
              {"template",
               {{"spec",
                 {{"destination",
                   {{"name", ""}, {"server", local_cluster}, {"namespace", "apps"}}}}}}}}},
            {"status",
             {{"conditions",
               {{{"type", "A"}, {"status", "True"}}, {{"type", "B"}, {"status", "False"}}}}}}}}}});
    auto clusters = ok("argocd_clusters", {{"id", id_}});
    // The state comes from info.connectionState, not the top-level connectionState, which says
    // Failed.
    EXPECT_EQ(clusters[0]["state"], "Successful");
    // A negative application count reads as 0.
    EXPECT_EQ(clusters[0]["appCount"], 0);
    // Label values that are not strings are dropped.
    EXPECT_EQ(clusters[0]["labels"], Json({{"env", "prod"}}));
    auto projects = ok("argocd_projects", {{"id", id_}});
    // An empty API group is shown as core.
    EXPECT_EQ(projects[0]["clusterAllow"], Json({"core/Namespace", "apps/Deployment"}));
    // Only string policies are counted: three of the four.
    EXPECT_EQ(projects[0]["roles"][0]["policies"], 3);
    auto repos = ok("argocd_repos", {{"id", id_}});
    // A repo entry with only its URL is taken as git, with an Unknown state.
    EXPECT_EQ(repos[0]["kind"], "git");
    EXPECT_EQ(repos[0]["state"], "Unknown");
    auto sets = ok("argocd_app_sets", {{"id", id_}});
    // Each generator object gives its kind. The string "x" is skipped, and of the selector and
    // clusters keys only clusters is kept.
    EXPECT_EQ(sets[0]["generators"], Json({"list", "clusters"}));
    // An empty destination name falls back to the server, joined with the namespace by " / ".
    EXPECT_EQ(sets[0]["templateDest"], local_cluster + " / apps");
    // Only the condition whose status is "True" is kept.
    EXPECT_EQ(sets[0]["conditions"].size(), 1u);
    // With no source in the template the field is null rather than absent.
    EXPECT_EQ(sets[0]["templateSource"], nullptr);
}

TEST_F(ArgoApps, DetailTreeDiffEventsRevisionAndLogs) {
    Json web = argo_app("web", local_cluster);
    web["status"]["history"] = {{{"id", 1}, {"revision", "a1"}}, {{"id", 2}, {"revision", "b2"}}};
    web["status"]["resources"] = {{{"kind", "Deployment"}, {"name", "web"}}};
    sim_.put_apps(web);
    sim_.put_state(
        {{"trees",
          {{"argocd/web",
            {{"nodes",
              {{{"uid", "1"},
                {"kind", "Deployment"},
                {"info", {{{"name", "Revision"}, {"value", "3"}}}}}}},
             {"orphanedNodes", {{{"uid", "9"}, {"kind", "ConfigMap"}}}}}}}},
         {"managed",
          {{"argocd/web",
            {{{"kind", "Secret"},
              {"group", ""},
              {"name", "s"},
              {"liveState", R"({"data":{"k":"v"}})"}},
             {{"kind", "ConfigMap"},
              {"name", "c"},
              {"normalizedLiveState", "null"},
              {"liveState",
               R"({"metadata":{"name":"c","uid":"u1"},"status":{},"data":{"b":"2","a":"1"}})"},
              {"targetState", R"({"metadata":{"name":"c"},"data":{"a":"1"}})"},
              {"modified", true}}}}}},
         {"events",
          {{"argocd/web",
            {{{"reason", "Old"}, {"lastTimestamp", "2026-01-01T00:00:00Z"}},
             {{"reason", "None"}},
             {{"reason", "New"}, {"eventTime", "2026-02-01T00:00:00Z"}, {"count", 0}}}}}},
         {"revisions", {{"b2", {{"author", "Ada"}, {"message", ""}, {"tags", {"v1", 2}}}}}},
         {"logs",
          {{"argocd/web",
            {{{"podName", "web-1"}, {"content", "hello"}, {"timeStampStr", "t1"}},
             {{"podName", "web-2"}, {"content", "there"}}}}}}});

    auto detail = ok("argocd_app", {{"id", id_}, {"namespace", "argocd"}, {"name", "web"}});
    // The two history entries come back newest first, id 2 before id 1.
    EXPECT_EQ(detail["history"][0]["id"], 2) << "newest first";
    // A resource with no sync status reads as Unknown.
    EXPECT_EQ(detail["resources"][0]["sync"], "Unknown");
    EXPECT_EQ(detail["canSync"], true);
    EXPECT_EQ(detail["app"]["name"], "web");

    auto tree = ok("argocd_tree", {{"id", id_}, {"namespace", "argocd"}, {"name", "web"}});
    ASSERT_EQ(tree.size(), 2u);
    // Node info pairs become "name: value" strings, and orphaned nodes follow the normal ones with
    // orphaned set.
    EXPECT_EQ(tree[0]["info"], Json({"Revision: 3"}));
    EXPECT_EQ(tree[1]["orphaned"], true);

    auto diff = ok("argocd_diff", {{"id", id_}, {"namespace", "argocd"}, {"name", "web"}});
    // Secret live state is blanked even though the simulator answers it.
    EXPECT_EQ(diff[0]["live"], "") << "Secret states are never shown";
    // normalizedLiveState "null" is passed over for liveState. That state is shown as YAML with
    // sorted keys, the uid and the empty status dropped, and string values quoted.
    EXPECT_EQ(diff[1]["live"], "data:\n  a: \"1\"\n  b: \"2\"\nmetadata:\n  name: c\n");
    EXPECT_EQ(diff[1]["desired"], "data:\n  a: \"1\"\nmetadata:\n  name: c\n");
    EXPECT_EQ(diff[1]["modified"], true);

    auto events = ok("argocd_events", {{"id", id_}, {"namespace", "argocd"}, {"name", "web"}});
    ASSERT_EQ(events.size(), 3u);
    // Events are newest first by eventTime or lastTimestamp, and one with neither comes last.
    EXPECT_EQ(events[0]["reason"], "New");
    // An explicit count of 0 is kept, while a missing count reads as 1.
    EXPECT_EQ(events[0]["count"], 0);
    EXPECT_EQ(events[1]["reason"], "Old");
    EXPECT_EQ(events[2]["reason"], "None");
    EXPECT_EQ(events[2]["count"], 1);
    // With one application, the instance-wide activity equals that application's events.
    EXPECT_EQ(ok("argocd_activity", {{"id", id_}}), events);

    // An empty message and a missing date become null, and the non-string tag is dropped.
    EXPECT_EQ(ok("argocd_revision",
                 {{"id", id_}, {"namespace", "argocd"}, {"name", "web"}, {"revision", "b2"}}),
              Json::parse(R"({"author":"Ada","date":null,"message":null,"tags":["v1"]})"));
    // An unknown revision answers null rather than an error.
    EXPECT_EQ(ok("argocd_revision",
                 {{"id", id_}, {"namespace", "argocd"}, {"name", "web"}, {"revision", "unknown"}}),
              nullptr);

    // Cleared so that requests 0 and 1 are the two log calls.
    sim_.clear_requests();
    auto logs = ok("argocd_logs", {{"id", id_},
                                   {"namespace", "argocd"},
                                   {"name", "web"},
                                   {"query", {{"namespace", "argocd"}, {"tail", 0}}}});
    EXPECT_EQ(logs, Json::parse(R"([{"pod":"web-2","time":null,"text":"there"}])"))
        << "a tail of 0 asks for one line";
    // The query carries the app namespace, the pod namespace, the tail and follow=false, in this
    // order.
    EXPECT_EQ(sim_.requests()[0]["queryText"],
              "?appNamespace=argocd&namespace=argocd&tailLines=1&follow=false");
    logs = ok("argocd_logs", {{"id", id_},
                              {"namespace", "argocd"},
                              {"name", "web"},
                              {"query", {{"namespace", "argocd"}, {"tail", 100000}}}});
    EXPECT_EQ(logs, Json::parse(R"([{"pod":"web-1","time":"t1","text":"hello"},
                                    {"pod":"web-2","time":null,"text":"there"}])"));
    // A tail of 100000 is held at 5000 lines, and a line with no timeStampStr gets a null time.
    EXPECT_EQ(sim_.requests()[1]["query"]["tailLines"], "5000");
}

// Names that are not DNS labels, revisions with control characters, and bad log queries are
// refused before any request.
TEST_F(ArgoApps, BadNamesAndRevisionsAreRefusedBeforeAnyRequest) {
    // Upper case, a hyphen at either end, an empty part between dots and an empty name are each
    // refused as application names.
    for (const auto& name : {"Web", "-web", "web-", "a..b", ""}) {
        auto error = failed("argocd_app", {{"id", id_}, {"namespace", "argocd"}, {"name", name}});
        EXPECT_EQ(error["message"], "Not a valid application name.") << name;
    }
    // Refused revisions include ones with a newline or control character, empty ones, and ones
    // with a leading '/', '//', '..' or '~'.
    for (const auto& revision : {"main\n", "a\x01", "", "/main", "a//b", "../x", "tag~1"}) {
        auto error =
            failed("argocd_revision",
                   {{"id", id_}, {"namespace", "argocd"}, {"name", "web"}, {"revision", revision}});
        EXPECT_EQ(error["message"], "Not a valid revision.") << revision;
    }
    // A pod name with a space is refused with the general object-name message.
    EXPECT_EQ(
        failed("argocd_logs",
               {{"id", id_},
                {"namespace", "argocd"},
                {"name", "web"},
                {"query", {{"namespace", "argocd"}, {"pod", "a b"}, {"tail", 5}}}})["message"],
        "This is not a valid object name.");
    // None of these reached the simulator, whose log was emptied in SetUp.
    EXPECT_TRUE(sim_.requests().empty());
}

} // namespace
} // namespace velor::argocd::testing
