// resource_create and resource_apply through the dispatcher against the simulator: the manifest
// checks that refuse before any request, the create and apply requests, dry runs, conflicts and
// the audit entries.
#include "audit/change_hash.hpp"
#include "unit/changes/changes_fixture.hpp"

namespace velor::kube::testing {
namespace {

// Each test gets its own namespace from fresh("mf"). It is seeded into the simulator as a
// Namespace object before any command runs, so requests that name ns_ find a namespace that
// exists.
class Manifests : public ChangeCommands {
protected:
    void SetUp() override {
        ChangeCommands::SetUp();
        ns_ = fresh("mf");
        sim_.seed({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
    }

    // Builds resource_create arguments around the fixture's cluster id. Keys in extra are copied
    // last, so they can add arguments such as confirmation or overwrite the default of the same
    // name.
    CallResult create(const Json& target, Json manifest, bool dry_run = false,
                      Json extra = Json::object()) {
        Json args = {{"id", id_},
                     {"target", target},
                     {"manifest", std::move(manifest)},
                     {"dryRun", dry_run}};
        for (auto& [key, value] : extra.items())
            args[key] = value;
        return call("resource_create", std::move(args));
    }
    // Same as create, but for resource_apply, which also carries force. Both flags are passed on
    // every call, so the command's own defaults never come into play.
    CallResult apply(const Json& target, Json manifest, bool dry_run, bool force,
                     Json extra = Json::object()) {
        Json args = {{"id", id_},
                     {"target", target},
                     {"manifest", std::move(manifest)},
                     {"dryRun", dry_run},
                     {"force", force}};
        for (auto& [key, value] : extra.items())
            args[key] = value;
        return call("resource_apply", std::move(args));
    }
    // Leaves out apiVersion and kind, so every test that uses it depends on the command filling
    // them in from the target. Data defaults to the single pair k=v.
    Json config_map(const std::string& name, Json data = {{"k", "v"}}) {
        return {{"metadata", {{"name", name}, {"namespace", ns_}}}, {"data", std::move(data)}};
    }

    std::string ns_;
};

TEST_F(Manifests, CreateCompletesTheTypeFieldsAndRecordsTheSentBody) {
    auto manifest = config_map("settings");
    // Server-owned fields and a null apiVersion are added. The expected body below then shows
    // status and managedFields stripped and the null replaced by the target's apiVersion before
    // sending.
    manifest["status"] = {{"phase", "x"}};
    manifest["metadata"]["managedFields"] = Json::array({{{"manager", "other"}}});
    manifest["apiVersion"] = nullptr;
    // Clears earlier requests, including the namespace set-up, so changes_sent() below counts only
    // this create.
    sim_.clear_requests();
    auto created = test::resolved_reply(create(configmaps(), manifest));
    EXPECT_EQ(created["data"]["k"], "v");
    EXPECT_FALSE(created["metadata"].contains("managedFields"));
    auto posts = changes_sent();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["method"], "POST");
    EXPECT_EQ(posts[0]["path"], "/api/v1/namespaces/" + ns_ + "/configmaps");
    EXPECT_EQ(posts[0]["rawQuery"], "fieldManager=velor");
    // The exact body expected on the wire: type fields filled in, status and managedFields gone,
    // and nothing else added.
    Json body = {{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", "settings"}, {"namespace", ns_}}},
                 {"data", {{"k", "v"}}}};
    EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>()), body);
    auto entries = object_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["action"], "create");
    EXPECT_EQ(entries[0]["kind"], "ConfigMap");
    EXPECT_EQ(entries[0]["namespace"], ns_);
    // The audit hash is taken over the body that was sent, not over the manifest the caller passed
    // in.
    EXPECT_EQ(entries[0]["changeHash"], audit::change_hash(body));

    // A second create of the same name fails at the simulator. The command reports it as
    // invalid_input with a hint toward editing the existing object, and audits it with that code.
    auto again = test::failed_reply(create(configmaps(), config_map("settings")));
    EXPECT_EQ(again["code"], "invalid_input");
    EXPECT_EQ(again["message"], "ConfigMap settings already exists.");
    EXPECT_EQ(again["hint"], "Pick another name, or open the existing object and use Edit YAML.");
    EXPECT_EQ(object_entries().back()["error"], "invalid_input");
}

TEST_F(Manifests, BadManifestsAreRefusedBeforeAnyRequest) {
    // Each case is one manifest the command must refuse on its own. detail is compared only when
    // the case sets one.
    struct Case {
        Json target;
        Json manifest;
        std::string message;
        std::optional<std::string> detail;
    };
    auto cm = [&](Json metadata) { return Json({{"metadata", std::move(metadata)}}); };
    // Manifests may come as YAML text or as JSON. Broken YAML and an array of two objects both
    // fail the one-object rule. A non-string name counts as missing, and an invalid name or
    // namespace is echoed in detail. A cluster-scoped target refuses a namespace. A Secret with
    // any empty data value is refused even when its other value is set.
    const std::vector<Case> cases = {
        {configmaps(), "kind: ConfigMap\nmetadata: [", "The YAML must describe one object.", {}},
        {configmaps(),
         Json::array({config_map("a"), config_map("b")}),
         "The YAML must describe one object.",
         {}},
        {deployments(),
         {{"apiVersion", "v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", "d"}, {"namespace", ns_}}}},
         "apiVersion and kind cannot be changed here.",
         "expected apps/v1 Deployment"},
        {configmaps(),
         {{"kind", 7}, {"metadata", {{"name", "d"}, {"namespace", ns_}}}},
         "apiVersion and kind cannot be changed here.",
         "expected v1 ConfigMap"},
        {configmaps(), cm({{"name", 5}, {"namespace", ns_}}), "metadata.name is missing.", {}},
        {configmaps(), Json({{"data", Json::object()}}), "metadata.name is missing.", {}},
        {configmaps(), cm({{"name", ""}, {"namespace", ns_}}), "This is not a valid object name.",
         ""},
        {configmaps(), cm({{"name", "a"}}), "metadata.namespace is missing.", {}},
        {configmaps(), cm({{"name", "a"}, {"namespace", "Not_Valid"}}),
         "This is not a valid namespace name.", "Not_Valid"},
        {target_json("", "v1", "Namespace", "namespaces", false),
         cm({{"name", "a"}, {"namespace", ns_}}),
         "This kind is not namespaced; remove metadata.namespace.",
         {}},
        {secrets(),
         {{"metadata", {{"name", "s"}, {"namespace", ns_}}}, {"data", {{"a", "YQ=="}, {"b", ""}}}},
         "Secret values are hidden in Velor; applying them would erase them.",
         {}},
    };
    sim_.clear_requests();
    // Every case runs four ways, dry run or not and create or apply, so 11 cases make 44 calls.
    // None of them may reach the simulator or the audit log.
    for (bool dry_run : {false, true}) {
        for (const auto& c : cases) {
            for (bool creating : {true, false}) {
                auto result = creating ? create(c.target, c.manifest, dry_run)
                                       : apply(c.target, c.manifest, dry_run, false);
                auto failed = test::failed_reply(result, c.manifest.dump());
                EXPECT_EQ(failed["code"], "invalid_input") << c.manifest.dump();
                EXPECT_EQ(failed["message"], c.message) << c.manifest.dump();
                if (c.detail)
                    EXPECT_EQ(failed["detail"], *c.detail) << c.manifest.dump();
            }
        }
    }
    // Checked once after all 44 calls, so a stray request or entry from any single case fails the
    // test.
    EXPECT_TRUE(changes_sent().empty());
    EXPECT_TRUE(object_entries().empty());
}

TEST_F(Manifests, HiddenSecretValuesAreRefusedButRealOnesAndStringDataPass) {
    // data.user holds a real value and stringData.pass is empty. Only an empty value under data is
    // refused, so this Secret is accepted.
    Json secret = {{"metadata", {{"name", "creds"}, {"namespace", ns_}}},
                   {"data", {{"user", "YWRh"}}},
                   {"stringData", {{"pass", ""}}}};
    auto created = test::resolved_reply(create(secrets(), secret));
    // The reply blanks every data value and drops stringData entirely.
    EXPECT_EQ(created["data"]["user"], "") << "values are blanked for display";
    EXPECT_FALSE(created.contains("stringData"));
    auto hash = object_entries().back()["changeHash"];
    // Changing the one data value and adding the type fields the command filled in gives the same
    // hash, so the hash covers keys and structure only.
    auto same_keys = secret;
    same_keys["data"]["user"] = "b3RoZXI=";
    same_keys["apiVersion"] = "v1";
    same_keys["kind"] = "Secret";
    EXPECT_EQ(hash, audit::change_hash(same_keys)) << "the hash never depends on a value";
    // The audit log must not hold the encoded value either.
    EXPECT_EQ(audit_text().find("YWRh"), std::string::npos);
}

TEST_F(Manifests, DryRunsSendDryRunAllAndLeaveNoEntry) {
    // Protection demands confirmation in a prod environment, yet both dry runs below pass without
    // any confirmation argument.
    protect({{"confirmChanges", true}, {"environment", "prod"}});
    sim_.clear_requests();
    auto created = test::resolved_reply(create(configmaps(), config_map("dry"), true));
    EXPECT_EQ(created["metadata"]["name"], "dry");
    auto applied = test::resolved_reply(apply(configmaps(), config_map("dry"), true, false));
    EXPECT_EQ(applied["metadata"]["name"], "dry");
    auto requests = changes_sent();
    ASSERT_EQ(requests.size(), 2u);
    // Dry runs keep the field manager and append dryRun=All, and create and apply build the same
    // query.
    EXPECT_EQ(requests[0]["rawQuery"], "fieldManager=velor&dryRun=All");
    EXPECT_EQ(requests[1]["rawQuery"], "fieldManager=velor&dryRun=All");
    // The simulator holds no object afterwards, and no audit entry is written for a dry run.
    EXPECT_TRUE(object_of("/api/v1/namespaces/" + ns_ + "/configmaps/dry").is_null());
    EXPECT_TRUE(object_entries().empty());

    // A dry run still needs a writable cluster, and still writes nothing.
    protect({{"readOnly", true}});
    // The read-only refusal of a dry run leaves no entry either, unlike the guard refusal of a
    // real change in the next test.
    auto refused = test::failed_reply(create(configmaps(), config_map("dry"), true));
    EXPECT_EQ(refused["message"], "This cluster is opened read-only.");
    EXPECT_TRUE(object_entries().empty());
}

TEST_F(Manifests, GuardAndAuditLogRefusals) {
    // Confirmation is required, and the create below passes none. The guard refuses it before
    // anything is sent.
    protect({{"confirmChanges", true}, {"environment", "test"}});
    sim_.clear_requests();
    auto unconfirmed = test::failed_reply(create(configmaps(), config_map("guarded")));
    EXPECT_EQ(unconfirmed["message"], "Changes on this cluster need confirmation.");
    EXPECT_TRUE(changes_sent().empty());
    ASSERT_EQ(object_entries().size(), 1u);
    // The guard's refusal is audited with code forbidden.
    EXPECT_EQ(object_entries()[0]["error"], "forbidden");

    // The audit check wins over the guard's refusal, and nothing is sent.
    break_audit_log();
    // With the log unwritable, the same unconfirmed create now fails with io instead of the
    // guard's message.
    auto unaudited = test::failed_reply(create(configmaps(), config_map("guarded")));
    EXPECT_EQ(unaudited["code"], "io");
    // An apply that supplies a confirmation argument also fails with io, and neither call sends a
    // request.
    auto confirmed = test::failed_reply(
        apply(configmaps(), config_map("guarded"), false, false, {{"confirmation", ""}}));
    EXPECT_EQ(confirmed["code"], "io");
    EXPECT_TRUE(changes_sent().empty());
    EXPECT_TRUE(object_of("/api/v1/namespaces/" + ns_ + "/configmaps/guarded").is_null());
}

TEST_F(Manifests, ApplyTakesOverFieldsOnlyWhenForced) {
    // Another manager owns data.k.
    KubeRequest theirs;
    theirs.method = "PATCH";
    theirs.path = "/api/v1/namespaces/" + ns_ + "/configmaps/shared";
    theirs.query = {{"fieldManager", "other"}};
    theirs.headers.emplace_back("Content-Type", "application/apply-patch+yaml");
    theirs.body = Json({{"apiVersion", "v1"},
                        {"kind", "ConfigMap"},
                        {"metadata", {{"name", "shared"}, {"namespace", ns_}}},
                        {"data", {{"k", "theirs"}}}})
                      .dump();
    // run_async waits for the request. ok() means the simulator accepted the other manager's
    // apply.
    auto other = run_async(admin_client().request_json(std::move(theirs)));
    ASSERT_TRUE(other.ok());
    // Clearing here leaves only velor's requests in changes_sent().
    sim_.clear_requests();
    // A dry run previews the same apply: unforced it meets the conflict, forced it takes the
    // fields over, and neither changes the object or leaves an entry.
    auto dry_conflict =
        test::failed_reply(apply(configmaps(), config_map("shared", {{"k", "ours"}}), true, false));
    EXPECT_EQ(dry_conflict["code"], "conflict");
    auto dry_forced = test::resolved_reply(
        apply(configmaps(), config_map("shared", {{"k", "ours"}}), true, true));
    EXPECT_EQ(dry_forced["data"]["k"], "ours");
    auto dry_runs = changes_sent();
    ASSERT_EQ(dry_runs.size(), 2u);
    EXPECT_EQ(dry_runs[0]["rawQuery"], "fieldManager=velor&dryRun=All");
    // With force set, the query puts force=true before dryRun=All.
    EXPECT_EQ(dry_runs[1]["rawQuery"], "fieldManager=velor&force=true&dryRun=All");
    // The stored value is still the other manager's after both dry runs.
    EXPECT_EQ(object_of("/api/v1/namespaces/" + ns_ + "/configmaps/shared")["data"]["k"], "theirs");
    EXPECT_TRUE(object_entries().empty());

    sim_.clear_requests();
    // The unforced real apply conflicts and is audited with error conflict and force false.
    auto conflict = test::failed_reply(
        apply(configmaps(), config_map("shared", {{"k", "ours"}}), false, false));
    EXPECT_EQ(conflict["code"], "conflict");
    EXPECT_EQ(conflict["message"], "Another tool owns some of the fields you changed.");
    auto forced = test::resolved_reply(
        apply(configmaps(), config_map("shared", {{"k", "ours"}}), false, true));
    EXPECT_EQ(forced["data"]["k"], "ours");
    auto patches = changes_sent();
    ASSERT_EQ(patches.size(), 2u);
    // Header names are recorded in lower case. Apply sends the apply-patch YAML content type even
    // though the body is built from JSON.
    EXPECT_EQ(patches[0]["headers"]["content-type"], "application/apply-patch+yaml");
    EXPECT_EQ(patches[0]["rawQuery"], "fieldManager=velor");
    EXPECT_EQ(patches[1]["rawQuery"], "fieldManager=velor&force=true");
    // Two entries, one per real apply; the dry runs before them added none.
    auto entries = object_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["action"], "apply");
    EXPECT_EQ(entries[0]["error"], "conflict");
    EXPECT_EQ(entries[0]["force"], false);
    EXPECT_EQ(entries[1]["force"], true);
}

} // namespace
} // namespace velor::kube::testing
