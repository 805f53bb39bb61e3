// The workload spec rules and their helpers from small fixtures.
#include <gtest/gtest.h>

#include <algorithm>

#include "diagnostics/helpers.hpp"
#include "diagnostics/rules.hpp"
#include "unit/diagnostics/rule_fixtures.hpp"

namespace velor::diagnostics::testing {
namespace {

// Runs the workload spec rules through check_workload_specs on one-object fixtures, and calls some
// of their helpers directly. The container and deployment builders start from a spec that trips no
// resource, probe, image or root rule. Each test changes a single member and looks up findings
// with find_rule. The snapshot can carry pods, allowed registries, key sets and flags for listed
// endpoint slices. When a kind has not been listed, the rules that need it stay quiet. The helper
// tests call check_ready_replicas and check_pdb_coverage with hand-made views to check replica
// counts and budget selector matching.
Json container(Json extra = Json::object()) {
    Json c = {{"name", "app"},
              {"image", "registry.test/app:1.2"},
              {"resources",
               {{"limits", {{"memory", "1Gi"}}}, {"requests", {{"cpu", "1"}, {"memory", "1Gi"}}}}},
              {"readinessProbe", Json::object()},
              {"livenessProbe", Json::object()},
              {"securityContext", {{"runAsUser", 1000}}}};
    c.update(extra);
    return c;
}

// spec_extra is merged into the pod spec only when it is an object. availableReplicas equals
// replicas, so the ready-replica checks do not fire.
Json deployment(Json spec_extra, Json container_json = container(), int replicas = 1) {
    Json pod_spec = {{"containers", Json::array({container_json})}};
    if (spec_extra.is_object())
        pod_spec.update(spec_extra);
    return {{"apiVersion", "apps/v1"},
            {"kind", "Deployment"},
            {"metadata", meta("web")},
            {"spec", {{"replicas", replicas}, {"template", {{"spec", pod_spec}}}}},
            {"status", {{"availableReplicas", replicas}}}};
}

// An empty registries list means no registry is reported. pods are what the service rules look for
// behind selectors.
Findings specs_of(const WorkloadSnapshot& w, const std::vector<std::string>& registries = {},
                  const Objects& pods = {}) {
    auto s = snapshot_at();
    s.pods = pods;
    return check_workload_specs(s, w, registries);
}

// Returns the first finding of that rule, or null. Tests that expect more than one finding of a
// rule count them separately.
const Finding* find_rule(const Findings& findings, const std::string& rule) {
    auto it = std::find_if(findings.begin(), findings.end(),
                           [&](const Finding& f) { return f.rule == rule; });
    return it == findings.end() ? nullptr : &*it;
}

TEST(ResourceRules, NameWhatIsMissing) {
    struct Case {
        Json resources;
        bool limit;
        std::string missing; // "" none
    };
    // A null resources value removes the member. A string in its place is treated like a missing
    // member, with both requests reported missing and the memory limit missing.
    for (const auto& c : std::vector<Case>{
             {nullptr, true, "CPU and memory"},
             {{{"requests", {{"memory", "1"}}}}, true, "CPU"},
             {{{"requests", {{"cpu", "1"}}}, {"limits", {{"memory", "1"}}}}, false, "memory"},
             {{{"requests", {{"cpu", "1"}, {"memory", "1"}}}, {"limits", {{"memory", "1"}}}},
              false,
              ""},
             {"not an object", true, "CPU and memory"}}) {
        Json c1 = container();
        if (c.resources.is_null())
            c1.erase("resources");
        else
            c1["resources"] = c.resources;
        WorkloadSnapshot w;
        w.deployments = objects({deployment({}, c1)});
        auto findings = specs_of(w);
        EXPECT_EQ(find_rule(findings, "no-memory-limit") != nullptr, c.limit) << c.resources.dump();
        auto requests = find_rule(findings, "no-requests");
        EXPECT_EQ(requests ? requests->facts[0].value : "", c.missing) << c.resources.dump();
    }
}

TEST(ImageRules, FloatingTagsAndRegistries) {
    struct Case {
        std::string image;
        bool floating;
    };
    // No tag or the latest tag counts as floating. A port in the registry host is not read as a
    // tag. A digest pins the image even when the tag is latest.
    for (const auto& c : std::vector<Case>{{"nginx", true},
                                           {"nginx:latest", true},
                                           {"registry:5000/team/app", true},
                                           {"nginx:1.25", false},
                                           {"nginx:latest@sha256:abc", false},
                                           {"registry:5000/app:2", false}}) {
        WorkloadSnapshot w;
        w.deployments = objects({deployment({}, container({{"image", c.image}}))});
        EXPECT_EQ(find_rule(specs_of(w), "image-tag") != nullptr, c.floating) << c.image;
    }
    struct RegistryCase {
        std::string image;
        std::vector<std::string> allowed;
        bool reported;
    };
    // An empty allow list reports nothing. A bare "nginx" belongs to docker.io. A trailing slash
    // makes a prefix that does not match "team-b".
    for (const auto& c :
         std::vector<RegistryCase>{{"nginx:1", {}, false},
                                   {"nginx:1", {"docker.io"}, false},
                                   {"registry.test/team/app:1", {"registry.test/team/"}, false},
                                   {"registry.test/team-b/app:1", {"registry.test/team/"}, true},
                                   {"quay.io/app:1", {"registry.test"}, true}}) {
        WorkloadSnapshot w;
        w.deployments = objects({deployment({}, container({{"image", c.image}}))});
        EXPECT_EQ(find_rule(specs_of(w, c.allowed), "registry") != nullptr, c.reported) << c.image;
    }
    // Here, an empty first path part, a plain name, or "LocalHost" in a different case all give
    // docker.io. Only "localhost" in exactly this case, with or without a port, is kept as the
    // registry.
    EXPECT_EQ(normalize_image_registry("team/app"), "docker.io");
    EXPECT_EQ(normalize_image_registry("/app"), "docker.io");
    EXPECT_EQ(normalize_image_registry("localhost/app"), "localhost");
    EXPECT_EQ(normalize_image_registry("localhost:5000/app"), "localhost:5000");
    EXPECT_EQ(normalize_image_registry("LocalHost/app"), "docker.io");
}

TEST(ProbeRules, CronJobsNeedNoProbes) {
    Json bare = container();
    bare.erase("readinessProbe");
    bare.erase("livenessProbe");
    WorkloadSnapshot w;
    w.deployments = objects({deployment({}, bare)});
    w.cronjobs = objects(
        {{{"metadata", meta("nightly")},
          {"spec",
           {{"jobTemplate",
             {{"spec", {{"template", {{"spec", {{"containers", Json::array({bare})}}}}}}}}}}}}});
    // The CronJob's container has no probes and still gets no readiness finding. Only the
    // Deployment is reported.
    auto findings = specs_of(w);
    auto probes = std::count_if(findings.begin(), findings.end(),
                                [](const Finding& f) { return f.rule == "no-readiness-probe"; });
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(find_rule(findings, "no-readiness-probe")->object.kind, "Deployment");
}

TEST(SecurityRules, UserZeroIsRootWhateverTheFlag) {
    WorkloadSnapshot w;
    // runAsUser 0 counts as root even though runAsNonRoot is true. Host network and a hostPath
    // volume are listed together in one host-access fact.
    w.deployments = objects({deployment(
        {{"hostNetwork", true}, {"volumes", {{{"name", "h"}, {"hostPath", {{"path", "/"}}}}}}},
        container({{"securityContext", {{"runAsUser", 0}, {"runAsNonRoot", true}}}}))});
    auto findings = specs_of(w);
    EXPECT_NE(find_rule(findings, "runs-as-root"), nullptr);
    auto host = find_rule(findings, "host-access");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->facts[0].value, "host network, node file system");

    Json unset = container();
    unset.erase("securityContext");
    // A pod-level runAsUser applies to a container that has no securityContext of its own. Without
    // it, the deployment may run as root.
    w.deployments = objects({deployment({{"securityContext", {{"runAsUser", 1000}}}}, unset)});
    EXPECT_EQ(find_rule(specs_of(w), "may-run-as-root"), nullptr);
    w.deployments = objects({deployment({}, unset)});
    EXPECT_NE(find_rule(specs_of(w), "may-run-as-root"), nullptr);
}

TEST(MissingRefRule, ListsEachMissingObjectOnceWhenItsKindIsListed) {
    // Secret db is needed twice, by the env entry and by the volume. The config map reference is
    // optional.
    Json c = container(
        {{"env",
          {{{"name", "A"}, {"valueFrom", {{"secretKeyRef", {{"name", "db"}, {"key", "k"}}}}}},
           {{"name", "B"},
            {"valueFrom", {{"configMapKeyRef", {{"name", "opt"}, {"optional", true}}}}}}}}});
    Json spec = {{"volumes", {{{"name", "v"}, {"secret", {{"secretName", "db"}}}}}},
                 {"serviceAccountName", "default"}};
    WorkloadSnapshot w;
    w.deployments = objects({deployment(spec, c)});
    // While none of the key sets are set, the kinds count as unlisted and no reference is reported
    // missing.
    EXPECT_EQ(find_rule(specs_of(w), "missing-ref"), nullptr); // nothing listed yet
    w.secret_keys = KeySet{};
    w.configmap_keys = KeySet{};
    w.service_account_keys = KeySet{};
    auto findings = specs_of(w);
    auto missing = find_rule(findings, "missing-ref");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->detail, "Needs Secret db in team.");
}

// A pod with label app=web, an owner reference and a port named http. Its uid is its name.
Json pod_labeled(const std::string& name, const std::string& phase) {
    return {{"metadata",
             {{"name", name},
              {"namespace", "team"},
              {"uid", name},
              {"labels", {{"app", "web"}}},
              {"ownerReferences", {{{"kind", "ReplicaSet"}}}}}},
            {"spec", {{"containers", {{{"name", "app"}, {"ports", {{{"name", "http"}}}}}}}}},
            {"status", {{"phase", phase}}}};
}

Json service(Json selector, Json ports = Json::array()) {
    return {{"metadata", meta("svc")}, {"spec", {{"selector", selector}, {"ports", ports}}}};
}

TEST(ServiceRules, SelectorsEndpointsAndPorts) {
    WorkloadSnapshot w;
    w.services = objects({service(Json::object()), service({{"app", "web"}})});
    // The only matching pod has Succeeded, so it does not count as behind the service.
    auto findings = specs_of(w, {}, objects({pod_labeled("done", "Succeeded")}));
    ASSERT_NE(find_rule(findings, "service-no-pods"), nullptr);
    EXPECT_EQ(find_rule(findings, "service-no-pods")->detail, "No pod in team has app=web.");

    // A named targetPort has to match a port name on a pod behind the service. http matches and
    // metrics does not. The numeric 8080 is not checked by name.
    w.services = objects({service({{"app", "web"}}, {{{"port", 80}, {"targetPort", "http"}},
                                                     {{"port", 81}, {"targetPort", "metrics"}},
                                                     {{"port", 82}, {"targetPort", 8080}}})});
    auto pods = objects({pod_labeled("a", "Running")});
    findings = specs_of(w, {}, pods);
    EXPECT_EQ(find_rule(findings, "service-no-endpoints"), nullptr); // slices not listed yet
    auto port = find_rule(findings, "service-port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->detail, "Port 81 targets metrics, which no pod behind it names.");
    // Once endpoint slices count as listed, the same service with none is reported.
    w.endpoint_slices_listed = true;
    EXPECT_NE(find_rule(specs_of(w, {}, pods), "service-no-endpoints"), nullptr);
}

TEST(BudgetRules, EmptyBudgetsAndBlockedDrains) {
    WorkloadSnapshot w;
    // Expecting zero pods gives pdb-no-pods. Zero disruptions allowed with 3 of 3 healthy blocks
    // drains. A budget without a status gives nothing.
    w.pdbs = objects(
        {{{"metadata", meta("none")}, {"status", {{"expectedPods", 0}, {"disruptionsAllowed", 0}}}},
         {{"metadata", meta("tight")},
          {"status",
           {{"expectedPods", 3},
            {"disruptionsAllowed", 0},
            {"currentHealthy", 3},
            {"desiredHealthy", 3}}}},
         {{"metadata", meta("nostatus")}}});
    auto findings = specs_of(w);
    EXPECT_EQ(rules_of(findings), (std::vector<std::string>{"pdb-no-pods", "pdb-blocks-drain"}));
    EXPECT_EQ(findings[1].facts[0].value, "3 of 3");
}

TEST(CheckHelpers, ReadyReplicasAndBudgetCoverage) {
    Findings out;
    common::CompactJson document(Json{{"metadata", meta("web")}});
    View d = document.root();
    // The fourth and fifth arguments are the desired and ready counts; the output reads "ready of
    // desired". Having all or more ready gives nothing.
    check_ready_replicas(out, "Deployment", d, 3, 3);
    check_ready_replicas(out, "Deployment", d, 3, 4);
    EXPECT_TRUE(out.empty());
    // 0 of 3 ready is "No ready pod". 2 of 3 is a warning. A desired count of 0 is reported as
    // scaled-to-zero even with 5 ready.
    check_ready_replicas(out, "Deployment", d, 3, 0);
    check_ready_replicas(out, "Deployment", d, 3, 2);
    check_ready_replicas(out, "Deployment", d, 0, 5);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].title, "No ready pod");
    EXPECT_EQ(out[0].detail, "0 of 3 ready.");
    EXPECT_EQ(out[0].facts[0].value, "0 of 3");
    EXPECT_EQ(out[1].severity, Severity::warning);
    EXPECT_EQ(out[2].rule, "scaled-to-zero");
    EXPECT_EQ(out[2].detail, "Deployment web runs no pods.");

    common::CompactJson labels(Json{{"app", "web"}, {"tier", "front"}});
    // A fresh reported set is used for each call. The budget is in the workload's namespace unless
    // ns says otherwise. A null selector leaves out spec. The function reports whether the budget
    // covers the labels.
    auto covered_by = [&](Json selector, std::string ns = "team") {
        Findings f;
        std::unordered_set<std::string> reported;
        Json pdb = {{"metadata", meta("b", ns)}};
        if (!selector.is_null())
            pdb["spec"] = {{"selector", selector}};
        check_pdb_coverage(objects({pdb}), reported, f, "Deployment", d, 3, labels.root());
        return f.empty();
    };
    // An empty selector covers everything in its namespace. A matching label in another namespace
    // covers nothing.
    EXPECT_TRUE(covered_by(Json::object()));
    EXPECT_TRUE(covered_by({{"matchLabels", {{"app", "web"}}}}));
    EXPECT_FALSE(covered_by({{"matchLabels", {{"app", "web"}}}}, "other"));
    EXPECT_FALSE(covered_by(nullptr));
    // NotIn on the absent "zone" label matches, and In on it does not. The unrecognised operator
    // Gt never matches.
    EXPECT_TRUE(covered_by(
        {{"matchExpressions", {{{"key", "zone"}, {"operator", "NotIn"}, {"values", {"a"}}}}}}));
    EXPECT_FALSE(covered_by(
        {{"matchExpressions", {{{"key", "zone"}, {"operator", "In"}, {"values", {"a"}}}}}}));
    EXPECT_FALSE(covered_by({{"matchExpressions", {{{"key", "app"}, {"operator", "Gt"}}}}}));
    Findings f;
    std::unordered_set<std::string> reported;
    // A single replica, or labels given as an empty view, produce no coverage finding even though
    // no budget is passed.
    check_pdb_coverage({}, reported, f, "Deployment", d, 1, labels.root());
    check_pdb_coverage({}, reported, f, "Deployment", d, 3, View());
    EXPECT_TRUE(f.empty());
}

TEST(CordonedRule, ReportsUnschedulableNodes) {
    auto s = snapshot_at();
    // Only the boolean true counts as cordoned; the string "yes" is ignored.
    s.nodes = objects({{{"metadata", meta("n1", "")}, {"spec", {{"unschedulable", true}}}},
                       {{"metadata", meta("n2", "")}, {"spec", {{"unschedulable", "yes"}}}}});
    auto findings = check_workload_specs(s, WorkloadSnapshot{}, {});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].detail, "n1 takes no new pods.");
    // Nodes are cluster-scoped, so the finding has no namespace.
    EXPECT_FALSE(findings[0].object.namespace_);
}

} // namespace
} // namespace velor::diagnostics::testing
