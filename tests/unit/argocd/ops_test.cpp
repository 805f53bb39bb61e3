// Argo CD changes through the dispatcher: the production classification, the PROD guard, one
// audit entry per application, and the refusals that come before any request.
#include "unit/argocd/argo_fixture.hpp"

namespace velor::argocd::testing {
namespace {

// The in-cluster address shared by the web and api applications.
const std::string local_cluster = "https://kubernetes.default.svc";

// Builds application references in the argocd namespace, one per name, in the order given.
Json refs(std::initializer_list<std::string> names) {
    Json out = Json::array();
    for (const auto& name : names)
        out.push_back({{"namespace", "argocd"}, {"name", name}});
    return out;
}

class ArgoOps : public ArgoCommands {
protected:
    void SetUp() override {
        ArgoCommands::SetUp();
        // shop runs at prod.example:6443 while its cluster is listed as PROD.example:6443/ with a
        // stage label, so matching has to ignore host case and the trailing slash for shop to
        // count as production.
        sim_.put_apps(Json::array({argo_app("web", local_cluster), argo_app("api", local_cluster),
                                   argo_app("shop", "https://prod.example:6443")}));
        sim_.put_state({{"clusters",
                         {{{"name", "in-cluster"}, {"server", local_cluster}},
                          {{"name", "prod"},
                           {"server", "https://PROD.example:6443/"},
                           {"labels", {{"stage", "Production"}}}}}}});
    }
    // Keeps only the sync operations the simulator recorded, in the order it received them.
    std::vector<Json> sync_operations() {
        std::vector<Json> syncs;
        for (const auto& op : sim_.operations())
            if (op["kind"] == "sync")
                syncs.push_back(op);
        return syncs;
    }
    // A registered cluster at `server` with the environment, imported from a kubeconfig.
    std::string register_cluster(const std::string& server, const std::string& environment) {
        // A pasted kubeconfig with one cluster, user and context. The inspect step returns a
        // session, and the import registers the context under the given environment and returns
        // the new cluster's id.
        std::string kubeconfig = "clusters: [{name: c, cluster: {server: '" + server +
                                 "'}}]\nusers: [{name: u, user: {token: t}}]\n"
                                 "contexts: [{name: ctx, context: {cluster: c, user: u}}]\n";
        auto session = ok("kubeconfig_inspect",
                          {{"source", {{"kind", "pasted"}, {"text", kubeconfig}}}})["sessionId"];
        return ok("clusters_import",
                  {{"sessionId", session},
                   {"items", Json::array({{{"context", "ctx"},
                                           {"name", "Registered " + environment},
                                           {"environment", environment}}})}})[0]["id"];
    }
};

TEST_F(ArgoOps, ProductionSyncWithoutTheTypedNameIsRefusedAndAuditedWithItPostedOnceEach) {
    // The instance is saved with environment prod and the name Prod Argo, which is the text the
    // confirmation must match.
    auto id = save_instance("prod", "Prod Argo");
    sim_.clear_requests();
    // prod argo differs only in case and is refused. Each of the two applications gets its own
    // forbidden entry, and no sync is sent.
    auto refused = failed("argocd_sync", {{"id", id},
                                          {"apps", refs({"web", "api"})},
                                          {"options", Json::object()},
                                          {"confirmation", "prod argo"}});
    EXPECT_EQ(refused["code"], "forbidden");
    EXPECT_EQ(refused["message"], "Type the Argo CD instance name to confirm a change on PROD.");
    EXPECT_TRUE(sync_operations().empty());
    auto entries = audit_entries();
    ASSERT_EQ(entries.size(), 2u) << "one entry per refused application";
    EXPECT_EQ(entries[0]["error"], "forbidden");
    EXPECT_EQ(entries[0]["environment"], "prod");

    // The confirmation has spaces around the exact name, and it is accepted, so surrounding
    // whitespace is trimmed.
    auto results = ok("argocd_sync", {{"id", id},
                                      {"apps", refs({"web", "api"})},
                                      {"options", {{"prune", true}}},
                                      {"confirmation", "  Prod Argo "}});
    EXPECT_EQ(results, Json::parse(R"([{"namespace":"argocd","name":"web","error":null},
                                       {"namespace":"argocd","name":"api","error":null}])"));
    auto syncs = sync_operations();
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_EQ(syncs[0]["key"], "argocd/web");
    // The prune option is carried into the body, dryRun defaults to false and the hook strategy is
    // sent without force.
    EXPECT_EQ(syncs[0]["body"], Json::parse(R"({"appNamespace":"argocd","dryRun":false,
        "name":"web","prune":true,"strategy":{"hook":{"force":false}}})"));
    EXPECT_EQ(syncs[1]["key"], "argocd/api");
    entries = audit_entries();
    ASSERT_EQ(entries.size(), 4u);
    // The two new entries record the instance as argocd:<id>, with its name and environment, one
    // per application in request order.
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(entries[i]["clusterId"], "argocd:" + id);
        EXPECT_EQ(entries[i]["clusterName"], "Prod Argo");
        EXPECT_EQ(entries[i]["environment"], "prod");
        EXPECT_EQ(entries[i]["action"], "argocd-sync");
        EXPECT_EQ(entries[i]["kind"], "Application");
        EXPECT_EQ(entries[i]["error"], nullptr);
    }
    EXPECT_EQ(entries[2]["name"], "web");
    EXPECT_EQ(entries[3]["name"], "api");

    // A dry run needs no confirmation and is not audited.
    EXPECT_EQ(
        ok("argocd_sync",
           {{"id", id}, {"apps", refs({"web"})}, {"options", {{"dryRun", true}}}})[0]["error"],
        nullptr);
    // The dry run added no entry, so the count stays at four.
    EXPECT_EQ(audit_entries().size(), 4u);
}

// Not production only when the cluster is known and not marked as production; a missing
// application or an unreadable cluster list counts as production.
TEST_F(ArgoOps, ClassificationFollowsLabelsLinksAndRegisteredClustersAndFailsClosed) {
    auto id = save_instance();
    auto is_prod = [&](std::initializer_list<std::string> names) {
        return ok("argocd_is_prod", {{"id", id}, {"apps", refs(names)}});
    };
    EXPECT_EQ(is_prod({"web", "api"}), false);
    EXPECT_EQ(is_prod({"shop"}), true) << "the stage label says Production";
    EXPECT_EQ(is_prod({"missing"}), true) << "an application the instance does not list";

    // The cluster list fails once with a 500, which is enough to make the next check fail closed.
    sim_.fault({{"path", "/api/v1/clusters"}, {"status", 500}, {"times", 1}});
    EXPECT_EQ(is_prod({"web"}), true) << "an unreadable cluster list counts as production";

    // A link to a registered prod cluster makes it production; once that cluster is removed
    // the link still counts as production.
    auto cluster = register_cluster("https://registered.example:6443", "prod");
    // The link is made on the in-cluster address with a trailing slash, and it still applies to
    // applications whose server has none.
    ok("argocd_cluster_link", {{"id", id}, {"server", local_cluster + "/"}, {"cluster", cluster}});
    EXPECT_EQ(is_prod({"web"}), true);
    ok("clusters_remove", {{"id", cluster}});
    // After the linked cluster is removed, the link is still counted as production.
    EXPECT_EQ(is_prod({"web"}), true);
    auto test_cluster = register_cluster("https://test.example:6443", "test");
    // Linking the same server to a test cluster replaces the earlier link, and the application
    // stops counting as production.
    ok("argocd_cluster_link",
       {{"id", id}, {"server", local_cluster + "/"}, {"cluster", test_cluster}});
    EXPECT_EQ(is_prod({"web"}), false);
}

TEST_F(ArgoOps, BadReferencesAreRefusedBeforeAnyRequest) {
    auto id = save_instance();
    sim_.clear_requests();
    // 201 references is one over the limit of 200. An empty list is refused with the same message.
    Json many = Json::array();
    for (int i = 0; i < 201; ++i)
        many.push_back({{"namespace", "argocd"}, {"name", "app-" + std::to_string(i)}});
    struct Case {
        std::string command;
        Json args;
        std::string message;
    };
    std::vector<Case> cases = {
        {"argocd_sync",
         {{"apps", many}, {"options", Json::object()}},
         "Choose 1 to 200 applications."},
        {"argocd_sync",
         {{"apps", Json::array()}, {"options", Json::object()}},
         "Choose 1 to 200 applications."},
        {"argocd_refresh", {{"apps", many}, {"hard", false}}, "Choose 1 to 200 applications."},
        {"argocd_is_prod", {{"apps", refs({"Not_A_Label"})}}, "Not a valid application name."},
        {"argocd_sync",
         {{"apps", refs({"web", "api"})}, {"options", {{"revision", "main"}}}},
         "A revision or single resources can be chosen for one application only."},
        {"argocd_sync",
         {{"apps", refs({"web"})}, {"options", {{"revision", "main\u0007"}}}},
         "Not a valid revision."},
        {"argocd_terminate",
         {{"app", {{"namespace", "argocd"}, {"name", "web."}}}},
         "Not a valid application name."},
    };
    // Each case is copied so the instance id can be added before the call.
    for (auto c : cases) {
        c.args["id"] = id;
        EXPECT_EQ(failed(c.command, c.args)["message"], c.message) << c.command;
    }
    // None of the refusals reached the simulator or wrote an audit entry.
    EXPECT_TRUE(sim_.requests().empty());
    EXPECT_TRUE(audit_entries().empty());
}

TEST_F(ArgoOps, RefreshTerminateRollbackAndSyncPolicy) {
    auto id = save_instance("prod", "Prod Argo");
    // A refresh needs no confirmation even on prod and is not audited. An unknown application gets
    // its own error while web succeeds.
    auto refreshed =
        ok("argocd_refresh", {{"id", id}, {"apps", refs({"web", "gone"})}, {"hard", true}});
    EXPECT_EQ(refreshed[0]["error"], nullptr) << "no confirmation, even on prod";
    EXPECT_EQ(refreshed[1]["error"]["message"], "Argo CD does not know this object.");
    EXPECT_TRUE(audit_entries().empty());

    const Json web = {{"namespace", "argocd"}, {"name", "web"}};
    // Without the typed name, terminate is refused as forbidden.
    EXPECT_EQ(failed("argocd_terminate", {{"id", id}, {"app", web}})["code"], "forbidden");
    auto terminate =
        failed("argocd_terminate", {{"id", id}, {"app", web}, {"confirmation", "Prod Argo"}});
    EXPECT_EQ(terminate["message"], "Argo CD refused the request.") << "nothing is running";
    EXPECT_EQ(audit_entries().back()["error"], "invalid_input");
    EXPECT_EQ(audit_entries().back()["action"], "argocd-terminate");

    EXPECT_EQ(ok("argocd_sync_policy", {{"id", id},
                                        {"app", web},
                                        {"autoSync", true},
                                        {"selfHeal", true},
                                        {"prune", false},
                                        {"confirmation", "Prod Argo"}}),
              nullptr);
    // The policy is sent as a merge patch that sets the automated block with all three flags.
    auto patch = sim_.operations().back();
    EXPECT_EQ(patch["kind"], "patch");
    EXPECT_EQ(patch["body"]["patchType"], "merge");
    EXPECT_EQ(
        patch["body"]["patch"],
        R"({"spec":{"syncPolicy":{"automated":{"enabled":true,"prune":false,"selfHeal":true}}}})");

    // Auto-sync was just turned on, so the rollback is refused with a hint; the refusal is still
    // audited.
    auto rollback = failed("argocd_rollback", {{"id", id},
                                               {"app", web},
                                               {"historyId", 1},
                                               {"prune", false},
                                               {"dryRun", false},
                                               {"confirmation", "Prod Argo"}});
    EXPECT_EQ(rollback["hint"],
              "Turn auto-sync off first; Argo CD would sync back to Git right away.");
    EXPECT_EQ(audit_entries().back()["action"], "argocd-rollback");
    const auto audited = audit_entries().size();
    // The dry run gives the same hint without a confirmation, and it adds no audit entry.
    EXPECT_EQ(failed("argocd_rollback", {{"id", id},
                                         {"app", web},
                                         {"historyId", 1},
                                         {"prune", false},
                                         {"dryRun", true}})["hint"],
              "Turn auto-sync off first; Argo CD would sync back to Git right away.")
        << "a dry run needs no confirmation";
    EXPECT_EQ(audit_entries().size(), audited) << "and writes no entry";
}

} // namespace
} // namespace velor::argocd::testing

namespace velor::argocd::testing {
namespace {

// When an entry cannot be appended, the sync sends nothing more: the audit log stays the
// record of every change that reached Argo CD.
TEST_F(ArgoOps, SyncStopsSendingAfterAFailedAuditAppend) {
    // The log is filled with 5120 lines of 1024 bytes each, 5 MiB in all. A non-empty directory
    // stands where the oldest rotated file would go, so the rotation fails.
    auto id = save_instance();
    // The next line would rotate the log, and rotation cannot remove the oldest file.
    std::filesystem::create_directories(audit_file().parent_path());
    {
        std::ofstream out(audit_file(), std::ios::binary);
        std::string line(1023, 'x');
        line += '\n';
        for (int i = 0; i < 5120; ++i)
            out << line;
    }
    std::filesystem::create_directories(audit_file().parent_path() / "audit.5.jsonl" / "x");
    // Two applications are requested. The test expects the first to be sent and to succeed, and
    // the second to be stopped by the failed append before any request.
    auto results = ok("argocd_sync",
                      {{"id", id}, {"apps", refs({"web", "api"})}, {"options", Json::object()}});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["error"], nullptr) << "the first was sent and succeeded";
    EXPECT_EQ(results[1]["error"]["message"], "The audit log could not be written.");
    EXPECT_EQ(sync_operations().size(), 1u) << "the second was not sent";
}

} // namespace
} // namespace velor::argocd::testing
