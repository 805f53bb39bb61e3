// resource_action through the dispatcher against the simulator: the requests each action sends
// (read back from the simulator's request log), the checks and guards that keep a change from
// being sent, its audit entry, and the remembered replica counts.
#include <algorithm>
#include <map>
#include <thread>
#include <tuple>

#include "audit/change_hash.hpp"
#include "common/json_write.hpp"
#include "common/rfc3339.hpp"
#include "kube/actions.hpp"
#include "unit/changes/changes_fixture.hpp"

namespace velor::kube::testing {
namespace {

// Each test works in its own namespace from fresh("act"), so objects seeded by one test never
// collide with another's.
class Actions : public ChangeCommands {
protected:
    void SetUp() override {
        ChangeCommands::SetUp();
        ns_ = fresh("act");
    }

    // Seeds a Deployment and waits until the controller has made its ReplicaSet.
    void seed_deployment(const std::string& name, int replicas) {
        sim_.seed(deployment(ns_, name, replicas));
        // The simulator's controller creates the ReplicaSet after the Deployment is seeded, so the
        // helper polls until one appears.
        wait_for([&] { return !replica_sets(name).empty(); });
    }
    std::vector<Json> replica_sets(const std::string& deployment_name) {
        std::vector<Json> out;
        // Lists every ReplicaSet in the namespace and keeps those whose name begins with the
        // Deployment name and a dash. For example, "web-5d8f" matches "web", but "webapp-1" does
        // not.
        auto list = object_of("/apis/apps/v1/namespaces/" + ns_ + "/replicasets");
        for (auto& set : list["items"])
            if (set["metadata"]["name"].get<std::string>().rfind(deployment_name + "-", 0) == 0)
                out.push_back(set);
        return out;
    }
    template <class Fn> void wait_for(Fn done) {
        // Polls up to 200 times, 10 ms apart, so about two seconds. It then checks once more so
        // that a condition still unmet fails the test.
        for (int i = 0; i < 200 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(done());
    }
    // Reads the replica counts remembered for this fixture's id through scale_memory_list, as a
    // JSON array.
    Json memory() { return ok("scale_memory_list", {{"id", id_}}); }

    std::string ns_;
};

// The one change request of an action: its body, content type and query.
void expect_merge_patch(const Json& request, const std::string& path, const Json& body) {
    EXPECT_EQ(request["method"], "PATCH");
    EXPECT_EQ(request["path"], path);
    EXPECT_EQ(request["headers"]["content-type"], "application/merge-patch+json");
    EXPECT_EQ(request["rawQuery"], "fieldManager=velor");
    EXPECT_EQ(Json::parse(request["body"].get<std::string>()), body);
}

TEST_F(Actions, ScaleToZeroRemembersTheCountAndScalingUpForgetsIt) {
    seed_deployment("web", 3);
    // Requests made while seeding and waiting are dropped, so only the action's own requests are
    // counted.
    sim_.clear_requests();
    auto path = "/apis/apps/v1/namespaces/" + ns_ + "/deployments/web";

    auto answer =
        test::resolved_reply(act(deployments(), ns_, "web", {{"type", "scale"}, {"replicas", 0}}));
    EXPECT_EQ(answer, Json({{"message", "Scaled web to 0"}, {"items", Json::array()}}));
    auto patches = changes_sent();
    ASSERT_EQ(patches.size(), 1u);
    // A scale is exactly one patch of spec.replicas.
    expect_merge_patch(patches[0], path, {{"spec", {{"replicas", 0}}}});
    EXPECT_EQ(object_of(path)["spec"]["replicas"], 0);
    // Scaling from 3 to 0 remembers the count of 3, keyed by group, plural, namespace and name.
    EXPECT_EQ(memory(), Json::array({{{"group", "apps"},
                                      {"plural", "deployments"},
                                      {"namespace", ns_},
                                      {"name", "web"},
                                      {"replicas", 3}}}));

    // Zero again: the previous count is 0, nothing is remembered over the 3.
    test::resolved_reply(act(deployments(), ns_, "web", {{"type", "scale"}, {"replicas", 0}}));
    // The remembered count stays 3, because the previous count was already 0.
    EXPECT_EQ(memory()[0]["replicas"], 3);

    test::resolved_reply(act(deployments(), ns_, "web", {{"type", "scale"}, {"replicas", 2}}));
    // Scaling to a count above zero drops the remembered entry.
    EXPECT_EQ(memory(), Json::array());
    EXPECT_EQ(object_of(path)["spec"]["replicas"], 2);

    auto entries = object_entries();
    // All three scales are audited, the repeated zero included.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["action"], "scale");
    EXPECT_EQ(entries[0]["group"], "apps");
    EXPECT_EQ(entries[0]["kind"], "Deployment");
    EXPECT_EQ(entries[0]["namespace"], ns_);
    EXPECT_EQ(entries[0]["name"], "web");
    EXPECT_EQ(entries[0]["force"], false);
    // The hash covers the action as given, type and replicas.
    EXPECT_EQ(entries[0]["changeHash"], audit::change_hash({{"replicas", 0}, {"type", "scale"}}));
    // A successful entry either has no error field or has it null.
    EXPECT_FALSE(entries[0].contains("error") && !entries[0]["error"].is_null());
}

TEST_F(Actions, AFailedScaleIsAuditedAndLeavesTheMemoryAsItWas) {
    auto failed = test::failed_reply(
        act(deployments(), ns_, "missing", {{"type", "scale"}, {"replicas", 0}}));
    // A missing object gives not_found, but the attempt is still written to the audit log with
    // that code.
    EXPECT_EQ(failed["code"], "not_found");
    EXPECT_EQ(failed["message"], "This object no longer exists.");
    EXPECT_EQ(memory(), Json::array());
    auto entries = object_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["error"], "not_found");
}

TEST_F(Actions, AScaleToZeroWhoseCountCannotBeReadStillScalesAndRemembersNothing) {
    seed_deployment("unread", 2);
    auto path = "/apis/apps/v1/namespaces/" + ns_ + "/deployments/unread";
    // Only the first GET of the Deployment fails with 500. Reading the count to remember fails,
    // the scale is still sent, and nothing is remembered.
    sim_.fault({{"method", "GET"}, {"path", path}, {"status", 500}, {"times", 1}});
    auto answer = test::resolved_reply(
        act(deployments(), ns_, "unread", {{"type", "scale"}, {"replicas", 0}}));
    EXPECT_EQ(answer["message"], "Scaled unread to 0");
    EXPECT_EQ(object_of(path)["spec"]["replicas"], 0);
    EXPECT_EQ(memory(), Json::array());
}

// Refused before the audit check: no entry, and nothing sent that changes the cluster.
TEST_F(Actions, ChecksBeforeTheGuardRefuseWithoutAnEntry) {
    struct Case {
        Json target;
        std::optional<std::string> namespace_;
        std::string name;
        Json action;
        std::string message;
    };
    // Replicas are checked against 0..500 with 501 and -1 just outside. Each action type is
    // refused for kinds it does not support. A namespaced kind needs a namespace: nullopt gives
    // "Namespace missing." and an empty string is an invalid name. A cluster-scoped Node still has
    // a given namespace checked ("Bad_NS"). An object name with a slash is refused.
    const std::vector<Case> cases = {
        {deployments(),
         ns_,
         "web",
         {{"type", "scale"}, {"replicas", 501}},
         "Replicas must be between 0 and 500."},
        {deployments(),
         ns_,
         "web",
         {{"type", "scale"}, {"replicas", -1}},
         "Replicas must be between 0 and 500."},
        {pods(),
         ns_,
         "p",
         {{"type", "scale"}, {"replicas", 1000}},
         "scale is not available for Pod."},
        {target_json("apps", "v1", "DaemonSet", "daemonsets", true),
         ns_,
         "d",
         {{"type", "scale"}, {"replicas", 1}},
         "scale is not available for DaemonSet."},
        {target_json("apps", "v1", "ReplicaSet", "replicasets", true),
         ns_,
         "r",
         {{"type", "restart"}},
         "restart is not available for ReplicaSet."},
        {target_json("apps", "v1", "StatefulSet", "statefulsets", true),
         ns_,
         "s",
         {{"type", "rollback"}, {"revision", 1}},
         "rollback is not available for StatefulSet."},
        {nodes(), std::nullopt, "n", {{"type", "evict"}}, "evict is not available for Node."},
        {target_json("batch", "v1", "Job", "jobs", true),
         ns_,
         "j",
         {{"type", "trigger"}},
         "trigger is not available for Job."},
        {deployments(), std::nullopt, "web", {{"type", "restart"}}, "Namespace missing."},
        {deployments(),
         std::string(),
         "web",
         {{"type", "restart"}},
         "This is not a valid namespace name."},
        {nodes(),
         std::string("Bad_NS"),
         "n",
         {{"type", "cordon"}},
         "This is not a valid namespace name."},
        {deployments(), ns_, "a/b", {{"type", "restart"}}, "This is not a valid object name."},
    };
    sim_.clear_requests();
    for (const auto& c : cases) {
        auto failed = test::failed_reply(act(c.target, c.namespace_, c.name, c.action));
        EXPECT_EQ(failed["code"], "invalid_input") << c.action.dump();
        EXPECT_EQ(failed["message"], c.message) << c.action.dump();
    }
    // These refusals come before the audit step, so neither a change request nor an entry exists.
    EXPECT_TRUE(changes_sent().empty());
    EXPECT_TRUE(object_entries().empty());
}

TEST_F(Actions, AnUnknownActionTypeIsRefusedByTheReaderWithTheElevenNames) {
    auto result = act(deployments(), ns_, "web", {{"type", "Scale"}});
    // The action type is matched case-sensitively when the request is read. "Scale" is rejected by
    // the reader, and the text lists all eleven accepted types.
    EXPECT_EQ(result.kind, CallResult::Kind::rejected);
    EXPECT_NE(result.text.find("unknown variant `Scale`, expected one of `scale`, `restart`, "
                               "`rollback`, `delete`, `cordon`, `uncordon`, `drain`, `evict`, "
                               "`trigger`, `suspend`, `resume`"),
              std::string::npos)
        << result.text;
    // A scale without replicas is also rejected by the reader, not by the checks.
    auto missing = act(deployments(), ns_, "web", {{"type", "scale"}});
    EXPECT_EQ(missing.kind, CallResult::Kind::rejected);
}

TEST_F(Actions, GuardRefusalsAreAuditedAndSendNothing) {
    seed_deployment("guarded", 2);
    const auto scale = Json({{"type", "scale"}, {"replicas", 1}});
    struct Case {
        Json protection;
        Json extra;
        std::string message;
    };
    // Confirmation needs the confirmation field. On prod the cluster name must be typed, and "sim"
    // is refused. Read-only refuses any change.
    const std::vector<Case> cases = {
        {{{"confirmChanges", true}, {"environment", "test"}},
         Json::object(),
         "Changes on this cluster need confirmation."},
        {{{"confirmChanges", true}, {"environment", "prod"}},
         {{"confirmation", "sim"}},
         "Type the cluster name to confirm a change on PROD."},
        {{{"confirmChanges", false}, {"readOnly", true}},
         Json::object(),
         "This cluster is opened read-only."},
    };
    for (const auto& c : cases) {
        // Sets the cluster protection for this case only. readOnly is reset after each case so the
        // next one starts without it.
        protect(c.protection);
        sim_.clear_requests();
        auto failed = test::failed_reply(act(deployments(), ns_, "guarded", scale, c.extra));
        EXPECT_EQ(failed["code"], "forbidden");
        EXPECT_EQ(failed["message"], c.message);
        EXPECT_TRUE(changes_sent().empty()) << c.message;
        auto entries = object_entries();
        ASSERT_FALSE(entries.empty());
        // A guard refusal is audited as forbidden, unlike the checks before it.
        EXPECT_EQ(entries.back()["error"], "forbidden");
        protect({{"readOnly", false}});
    }
    protect({{"confirmChanges", true}, {"environment", "prod"}});
    auto done = test::resolved_reply(
        act(deployments(), ns_, "guarded", scale, {{"confirmation", "  Sim "}}));
    EXPECT_EQ(done["message"], "Scaled guarded to 1");
    EXPECT_FALSE(object_entries().back().contains("error") &&
                 !object_entries().back()["error"].is_null());
}

TEST_F(Actions, AnUnwritableAuditLogRefusesTheChangeBeforeAnyRequest) {
    seed_deployment("unaudited", 2);
    // The audit entry is written before any change request. If it cannot be written, the change is
    // refused with io, the replicas stay 2 and nothing is remembered.
    break_audit_log();
    sim_.clear_requests();
    auto failed = test::failed_reply(
        act(deployments(), ns_, "unaudited", {{"type", "scale"}, {"replicas", 0}}));
    EXPECT_EQ(failed["code"], "io");
    EXPECT_EQ(failed["message"], "The audit log could not be written.");
    EXPECT_TRUE(changes_sent().empty());
    EXPECT_EQ(
        object_of("/apis/apps/v1/namespaces/" + ns_ + "/deployments/unaudited")["spec"]["replicas"],
        2);
    EXPECT_EQ(memory(), Json::array());
}

TEST_F(Actions, RestartPatchesTheTemplateWithTheTime) {
    seed_deployment("restarted", 1);
    sim_.clear_requests();
    auto answer = test::resolved_reply(act(deployments(), ns_, "restarted", {{"type", "restart"}}));
    EXPECT_EQ(answer["message"], "Restarting the pods of restarted");
    auto patches = changes_sent();
    ASSERT_EQ(patches.size(), 1u);
    auto body = Json::parse(patches[0]["body"].get<std::string>());
    // The stamp is taken from the sent body because it holds the current time. The expected patch
    // is then built around it.
    auto stamp =
        body["spec"]["template"]["metadata"]["annotations"]["kubectl.kubernetes.io/restartedAt"]
            .get<std::string>();
    expect_merge_patch(
        patches[0], "/apis/apps/v1/namespaces/" + ns_ + "/deployments/restarted",
        {{"spec",
          {{"template",
            {{"metadata", {{"annotations", {{"kubectl.kubernetes.io/restartedAt", stamp}}}}}}}}}});
    // The time must parse as RFC 3339 and end in 'Z', so it is in UTC.
    EXPECT_TRUE(common::parse_rfc3339(stamp).ok()) << stamp;
    EXPECT_EQ(stamp.back(), 'Z');
}

TEST_F(Actions, DeleteAsksForBackgroundPropagation) {
    // A null grace sends only the propagation policy. A grace of 0 adds gracePeriodSeconds 0,
    // which shows that zero is sent and not treated as absent.
    for (auto [name, grace, body] :
         {std::tuple{"gone-a", Json(nullptr), Json({{"propagationPolicy", "Background"}})},
          std::tuple{"gone-b", Json(0),
                     Json({{"gracePeriodSeconds", 0}, {"propagationPolicy", "Background"}})}}) {
        sim_.seed({{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", name}, {"namespace", ns_}}}});
        sim_.clear_requests();
        Json action = {{"type", "delete"}, {"graceSeconds", grace}};
        auto answer = test::resolved_reply(act(configmaps(), ns_, name, action));
        EXPECT_EQ(answer["message"], std::string("Deleting ") + name);
        auto deletes = changes_sent();
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0]["method"], "DELETE");
        // Delete options travel in the body, never in the query.
        EXPECT_EQ(deletes[0]["rawQuery"], "");
        // The raw body is compared here, so gracePeriodSeconds must come before propagationPolicy.
        EXPECT_EQ(deletes[0]["body"], common::write_compact(body)) << "keys in this order";
        EXPECT_TRUE(object_of("/api/v1/namespaces/" + ns_ + "/configmaps/" + name).is_null());
    }
    auto entries = object_entries();
    ASSERT_EQ(entries.size(), 2u);
    // The hash keeps graceSeconds even when it is null, so the two deletes hash differently.
    EXPECT_EQ(entries[0]["changeHash"],
              audit::change_hash({{"graceSeconds", nullptr}, {"type", "delete"}}));
    EXPECT_EQ(entries[1]["changeHash"],
              audit::change_hash({{"graceSeconds", 0}, {"type", "delete"}}));
}

TEST_F(Actions, RollbackPatchesTheTemplateOfTheRevisionOnce) {
    seed_deployment("roll", 1);
    auto path = "/apis/apps/v1/namespaces/" + ns_ + "/deployments/roll";
    auto changed = deployment(ns_, "roll", 1);
    // Changing the image makes the controller create a second ReplicaSet, revision 2, so revision
    // 1 holds nginx:1.
    changed["spec"]["template"]["spec"]["containers"][0]["image"] = "nginx:2";
    sim_.seed(changed);
    wait_for([&] { return replica_sets("roll").size() == 2; });

    sim_.clear_requests();
    auto answer = test::resolved_reply(
        act(deployments(), ns_, "roll", {{"type", "rollback"}, {"revision", 1}}));
    EXPECT_EQ(answer["message"], "Rolling roll back to revision 1");
    auto patches = changes_sent();
    ASSERT_EQ(patches.size(), 1u);
    auto body = Json::parse(patches[0]["body"].get<std::string>());
    // The body is compared with itself, so this call checks only method, path, content type and
    // query.
    expect_merge_patch(patches[0], path, body);
    // Only the template's differences; a list that differs is sent whole.
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(body["spec"].size(), 1u);
    // Revision 1's template differs from the current one only in the image, and its
    // pod-template-hash label is left out, so the patch carries no template metadata.
    EXPECT_FALSE(body["spec"]["template"].contains("metadata")) << "pod-template-hash is dropped";
    EXPECT_EQ(body["spec"]["template"]["spec"]["containers"][0]["image"], "nginx:1");
    EXPECT_EQ(object_of(path)["spec"]["template"]["spec"]["containers"][0]["image"], "nginx:1");

    // The ReplicaSet of revision 1 now carries the newest revision number.
    wait_for([&] {
        // After the rollback, the controller renumbers revision 1's ReplicaSet to revision 3.
        for (auto& set : replica_sets("roll"))
            if (set["metadata"]["annotations"]["deployment.kubernetes.io/revision"] == "3")
                return true;
        return false;
    });
    sim_.clear_requests();
    auto same = test::resolved_reply(
        act(deployments(), ns_, "roll", {{"type", "rollback"}, {"revision", 3}}));
    // Rolling back to the revision already running sends nothing and still answers successfully.
    EXPECT_EQ(same["message"], "roll already runs revision 3");
    EXPECT_TRUE(changes_sent().empty());

    auto pruned = test::failed_reply(
        act(deployments(), ns_, "roll", {{"type", "rollback"}, {"revision", 99}}));
    // A revision with no ReplicaSet left gives not_found, with a hint about revisionHistoryLimit.
    EXPECT_EQ(pruned["code"], "not_found");
    EXPECT_EQ(pruned["message"], "Revision 99 no longer exists.");
    EXPECT_EQ(pruned["hint"], "Kubernetes keeps only the last revisions (revisionHistoryLimit).");
}

TEST_F(Actions, CordonAndUncordonPatchTheNode) {
    auto node = fresh("node-c");
    sim_.seed({{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", node}}}});
    sim_.clear_requests();
    // Cordon gets ns_ for a cluster-scoped Node. The valid namespace is accepted and then dropped.
    auto cordoned = test::resolved_reply(act(nodes(), ns_, node, {{"type", "cordon"}}));
    EXPECT_EQ(cordoned["message"], node + " cordoned: no new pods are scheduled on it");
    auto uncordoned =
        test::resolved_reply(act(nodes(), std::nullopt, node, {{"type", "uncordon"}}));
    EXPECT_EQ(uncordoned["message"], node + " uncordoned");
    auto patches = changes_sent();
    ASSERT_EQ(patches.size(), 2u);
    expect_merge_patch(patches[0], "/api/v1/nodes/" + node, {{"spec", {{"unschedulable", true}}}});
    // Uncordon sends unschedulable as null, which in a merge patch removes the field, as the next
    // check shows.
    expect_merge_patch(patches[1], "/api/v1/nodes/" + node,
                       {{"spec", {{"unschedulable", nullptr}}}});
    EXPECT_FALSE(object_of("/api/v1/nodes/" + node)["spec"].contains("unschedulable"));
    // The namespace argument of a cluster-scoped kind is dropped.
    auto entries = object_entries();
    ASSERT_EQ(entries.size(), 2u);
    // The audit entry of a cluster-scoped action has no namespace, or a null one.
    EXPECT_TRUE(!entries[0].contains("namespace") || entries[0]["namespace"].is_null());
}

Json pod_on(const std::string& ns, const std::string& name, const std::string& node,
            Json owner = nullptr, Json annotations = nullptr) {
    // The "pod" label carries the pod's name, so a PodDisruptionBudget can select exactly one pod.
    Json pod = {{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"pod", name}}}}},
                {"spec",
                 {{"nodeName", node},
                  {"containers", Json::array({{{"name", "c"}, {"image", "busybox"}}})}}},
                {"status", {{"phase", "Running"}}}};
    // At most one owner reference and an annotation map are added, only when given.
    if (!owner.is_null())
        pod["metadata"]["ownerReferences"] = Json::array({owner});
    if (!annotations.is_null())
        pod["metadata"]["annotations"] = annotations;
    return pod;
}

Json owner(const std::string& kind, bool controller) {
    // The uid is made from the kind, so every owner reference of one kind shares it.
    return {{"apiVersion", "apps/v1"},
            {"kind", kind},
            {"name", "owner"},
            {"uid", "uid-" + kind},
            {"controller", controller}};
}

TEST_F(Actions, DrainEvictsOnlyControlledPodsAndReportsEachPod) {
    auto node = fresh("node-d");
    sim_.seed({{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", node}}}});
    // Eight pods, one per rule. A mirror-annotated pod is static. A pod with no owner, or with a
    // non-controller owner, is unmanaged. A DaemonSet pod is kept. A "daemonset" owner in lower
    // case is not recognised and is evicted. One pod is held by a budget. Another pod's eviction
    // gets 404.
    sim_.seed(Json::array({
        pod_on(ns_, "static", node, owner("Node", true), {{"kubernetes.io/config.mirror", "x"}}),
        pod_on(ns_, "bare", node),
        pod_on(ns_, "loose", node, owner("ReplicaSet", false)),
        pod_on(ns_, "daemon", node, owner("DaemonSet", true)),
        pod_on(ns_, "lowercase", node, owner("daemonset", true)),
        pod_on(ns_, "replica", node, owner("ReplicaSet", true)),
        pod_on(ns_, "budgeted", node, owner("ReplicaSet", true)),
        pod_on(ns_, "vanished", node, owner("ReplicaSet", true)),
    }));
    sim_.seed(
        {{"apiVersion", "policy/v1"},
         {"kind", "PodDisruptionBudget"},
         {"metadata", {{"name", "keep"}, {"namespace", ns_}}},
         {"spec", {{"maxUnavailable", 0}, {"selector", {{"matchLabels", {{"pod", "budgeted"}}}}}}},
         {"status", {{"disruptionsAllowed", 0}}}});
    // Eviction of "vanished" answers 404, which counts as already gone and succeeds.
    sim_.fault({{"method", "POST"},
                {"path", "/api/v1/namespaces/" + ns_ + "/pods/vanished/eviction"},
                {"status", 404}});
    sim_.clear_requests();

    auto answer = test::resolved_reply(act(nodes(), std::nullopt, node, {{"type", "drain"}}));
    // Only the pod blocked by the budget counts as failed, so the count is 1.
    EXPECT_EQ(answer["message"], node + " cordoned; 1 pod(s) could not be evicted");
    std::map<std::string, std::pair<bool, std::string>> outcomes;
    for (auto& item : answer["items"])
        outcomes[item["name"]] = {item["ok"], item["outcome"]};
    const std::map<std::string, std::pair<bool, std::string>> expected = {
        {ns_ + "/static", {true, "static pod, kept"}},
        {ns_ + "/bare", {true, "not managed by a controller, left running (delete it yourself)"}},
        {ns_ + "/loose", {true, "not managed by a controller, left running (delete it yourself)"}},
        {ns_ + "/daemon", {true, "DaemonSet pod, kept"}},
        {ns_ + "/lowercase", {true, "evicted"}},
        {ns_ + "/replica", {true, "evicted"}},
        {ns_ + "/budgeted", {false, "blocked by a PodDisruptionBudget; try again later"}},
        {ns_ + "/vanished", {true, "already gone"}},
    };
    EXPECT_EQ(outcomes, expected);

    auto sent_changes = changes_sent();
    ASSERT_FALSE(sent_changes.empty());
    // The node is cordoned before any pod is evicted.
    expect_merge_patch(sent_changes[0], "/api/v1/nodes/" + node,
                       {{"spec", {{"unschedulable", true}}}});
    auto lists = sent("GET", "/api/v1/pods");
    // Pods are found with a single cluster-wide list filtered by spec.nodeName.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["query"]["fieldSelector"], "spec.nodeName=" + node);
    std::vector<std::string> evicted;
    for (auto& request : sent("POST"))
        evicted.push_back(request["path"]);
    // Eviction order is not fixed, so the paths are sorted before comparing. Only the four pods
    // not kept get an eviction request.
    std::sort(evicted.begin(), evicted.end());
    auto eviction = [&](const std::string& pod) {
        return "/api/v1/namespaces/" + ns_ + "/pods/" + pod + "/eviction";
    };
    EXPECT_EQ(evicted, (std::vector<std::string>{eviction("budgeted"), eviction("lowercase"),
                                                 eviction("replica"), eviction("vanished")}));
    auto body = Json::parse(sent("POST").front()["body"].get<std::string>());
    EXPECT_EQ(body["kind"], "Eviction");
    // The eviction body carries no delete options and the request has no query.
    EXPECT_FALSE(body.contains("deleteOptions"));
    EXPECT_EQ(sent("POST").front()["rawQuery"], "");
    // The pod with no controller is left running.
    EXPECT_TRUE(object_of("/api/v1/namespaces/" + ns_ + "/pods/bare").is_object());
}

TEST_F(Actions, DrainOfAnEmptyNodeAndEvictionBlockedByABudget) {
    auto node = fresh("node-e");
    sim_.seed({{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", node}}}});
    auto drained = test::resolved_reply(act(nodes(), std::nullopt, node, {{"type", "drain"}}));
    // An empty node answers "cordoned and drained" with no items.
    EXPECT_EQ(drained,
              Json({{"message", node + " cordoned and drained"}, {"items", Json::array()}}));

    sim_.seed(pod_on(ns_, "held", node, owner("ReplicaSet", true)));
    sim_.seed(
        {{"apiVersion", "policy/v1"},
         {"kind", "PodDisruptionBudget"},
         {"metadata", {{"name", "hold"}, {"namespace", ns_}}},
         {"spec", {{"maxUnavailable", 0}, {"selector", {{"matchLabels", {{"pod", "held"}}}}}}},
         {"status", {{"disruptionsAllowed", 0}}}});
    auto failed = test::failed_reply(act(pods(), ns_, "held", {{"type", "evict"}}));
    // An eviction blocked by a budget fails with conflict and a hint, not with a partial success.
    EXPECT_EQ(failed["code"], "conflict");
    EXPECT_EQ(failed["message"],
              "held cannot be evicted now: a PodDisruptionBudget allows no disruption.");
    EXPECT_EQ(failed["hint"], "Try again when more replicas are ready, or delete the pod instead.");

    sim_.seed(pod_on(ns_, "free", node, owner("ReplicaSet", true)));
    auto evicted = test::resolved_reply(act(pods(), ns_, "free", {{"type", "evict"}}));
    EXPECT_EQ(evicted["message"], "Evicting free");
    // A successful eviction leaves a null error in its audit entry.
    EXPECT_EQ(object_entries().back()["error"], nullptr);
}

// A Job's spec that runs one container once.
Json run_once() {
    // restartPolicy "Never" with a single busybox container, so a Job made from it runs once.
    return Json::parse(R"({"template": {"spec": {"restartPolicy": "Never",
        "containers": [{"name": "c", "image": "busybox"}]}}})");
}

Json cronjob(const std::string& ns, const std::string& name) {
    // The template's labels and annotations must be carried into the triggered Job. Only the
    // instantiate annotation changes, from "scheduled" to "manual".
    Json job_template = Json::parse(R"({"metadata": {"labels": {"team": "reports"},
        "annotations": {"cronjob.kubernetes.io/instantiate": "scheduled", "owner": "ops"}}})");
    job_template["spec"] = run_once();
    return {{"apiVersion", "batch/v1"},
            {"kind", "CronJob"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec", {{"schedule", "0 3 * * *"}, {"jobTemplate", job_template}}}};
}

TEST_F(Actions, TriggerCreatesAManualJobOwnedByTheCronJob) {
    // A 60-character name forces the Job name to be shortened.
    auto name = std::string(60, 'n');
    auto seeded = sim_.seed(cronjob(ns_, name));
    std::string uid = seeded["items"][0]["metadata"]["uid"];
    sim_.clear_requests();
    auto answer = test::resolved_reply(act(cronjobs(), ns_, name, {{"type", "trigger"}}));
    std::string message = answer["message"];
    ASSERT_EQ(answer["items"].size(), 1u);
    // Strips the namespace and the slash from the item name to get the Job's name.
    std::string job = answer["items"][0]["name"].get<std::string>().substr(ns_.size() + 1);
    EXPECT_EQ(message, "Job " + job + " started");
    EXPECT_EQ(answer["items"][0]["ok"], true);
    EXPECT_EQ(answer["items"][0]["outcome"], "created");
    EXPECT_EQ(job.size(), 63u);
    // The Job name is cut to 63 characters: 49 of the CronJob name, "-manual-" (8) and a
    // 6-character tail.
    EXPECT_EQ(job.substr(0, 57), std::string(49, 'n') + "-manual-");

    auto posts = sent("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["path"], "/apis/batch/v1/namespaces/" + ns_ + "/jobs");
    EXPECT_EQ(posts[0]["rawQuery"], "fieldManager=velor");
    auto created = object_of("/apis/batch/v1/namespaces/" + ns_ + "/jobs/" + job);
    EXPECT_EQ(created["metadata"]["labels"]["team"], "reports");
    EXPECT_EQ(created["metadata"]["annotations"]["cronjob.kubernetes.io/instantiate"], "manual");
    EXPECT_EQ(created["metadata"]["annotations"]["owner"], "ops");
    // The Job is owned by the CronJob, identified by the uid from the seeded object, as
    // controller, and it blocks owner deletion.
    auto ref = created["metadata"]["ownerReferences"][0];
    EXPECT_EQ(ref["kind"], "CronJob");
    EXPECT_EQ(ref["name"], name);
    EXPECT_EQ(ref["uid"], uid);
    EXPECT_EQ(ref["controller"], true);
    EXPECT_EQ(ref["blockOwnerDeletion"], true);
}

TEST_F(Actions, ATriggerWhoseJobNameIsTakenGetsTheAlreadyExistsMessage) {
    auto name = fresh("nightly");
    sim_.seed(cronjob(ns_, name));
    // Jobs of every name the next seconds can give.
    auto now = common::UtcTime::now().seconds;
    // Five Jobs cover the names for this second and the next four, so the trigger finds its name
    // taken if it runs within that window.
    for (std::int64_t s = now; s < now + 5; ++s)
        sim_.seed({{"apiVersion", "batch/v1"},
                   {"kind", "Job"},
                   {"metadata", {{"name", manual_job_name(name, s)}, {"namespace", ns_}}},
                   {"spec", run_once()}});
    auto failed = test::failed_reply(act(cronjobs(), ns_, name, {{"type", "trigger"}}));
    // The clash becomes conflict with a fixed message, and the attempt is audited.
    EXPECT_EQ(failed["code"], "conflict");
    EXPECT_EQ(failed["message"], "An object with this name already exists.");
    EXPECT_EQ(object_entries().back()["error"], "conflict");
}

// A template whose labels are no map (a list of texts, one text) makes no typed Job: nothing
// is posted.
TEST_F(Actions, ATriggerWhoseTemplateLabelsAreNoMapBuildsNoJob) {
    // Labels given as a list or as a single string cannot form a typed Job. The result is internal
    // "Job not built." with a detail naming metadata.labels, and no POST is sent.
    for (const Json& labels : {Json::array({"team"}), Json("team=reports")}) {
        SCOPED_TRACE(labels.dump());
        auto name = fresh("odd");
        auto document = cronjob(ns_, name);
        document["spec"]["jobTemplate"]["metadata"]["labels"] = labels;
        sim_.seed(document);
        sim_.clear_requests();
        auto failed = test::failed_reply(act(cronjobs(), ns_, name, {{"type", "trigger"}}));
        EXPECT_EQ(failed["code"], "internal");
        EXPECT_EQ(failed["message"], "Job not built.");
        EXPECT_NE(failed["detail"].get<std::string>().find("metadata.labels"), std::string::npos)
            << failed;
        EXPECT_TRUE(sent("POST").empty());
    }
}

TEST_F(Actions, SuspendAndResumePatchTheCronJob) {
    auto name = fresh("sched");
    sim_.seed(cronjob(ns_, name));
    sim_.clear_requests();
    EXPECT_EQ(test::resolved_reply(act(cronjobs(), ns_, name, {{"type", "suspend"}}))["message"],
              name + " suspended");
    EXPECT_EQ(
        object_of("/apis/batch/v1/namespaces/" + ns_ + "/cronjobs/" + name)["spec"]["suspend"],
        true);
    EXPECT_EQ(test::resolved_reply(act(cronjobs(), ns_, name, {{"type", "resume"}}))["message"],
              name + " resumed");
    auto patches = changes_sent();
    ASSERT_EQ(patches.size(), 2u);
    auto path = "/apis/batch/v1/namespaces/" + ns_ + "/cronjobs/" + name;
    expect_merge_patch(patches[0], path, {{"spec", {{"suspend", true}}}});
    // Resume sends suspend as false, not null, so the field stays on the CronJob.
    expect_merge_patch(patches[1], path, {{"spec", {{"suspend", false}}}});
}

} // namespace
} // namespace velor::kube::testing
