// The diagnostics engine against a cluster that refuses or drags: Secrets that may not be
// listed leave the report without Secret references yet scored in full, and a kubelet that
// answers its statistics too late adds no volume usage while the others still count.
#include <gtest/gtest.h>

#include <set>

#include "clusters/registry.hpp"
#include "diagnostics/pvc_usage.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kubeconfig/store.hpp"
#include "support/run_async.hpp"
#include "unit/diagnostics/diagnostics_fixture.hpp"

namespace velor::diagnostics::testing {
namespace {

// A Deployment whose pods need a ConfigMap and a Secret that do not exist.
Json deployment_needing(const std::string& ns) {
    Json container = {{"name", "web"},
                      {"image", "registry.test/web:2"},
                      {"envFrom",
                       {{{"configMapRef", {{"name", "missing-settings"}}}},
                        {{"secretRef", {{"name", "missing-password"}}}}}}};
    return {{"apiVersion", "apps/v1"},
            {"kind", "Deployment"},
            {"metadata", {{"name", "web"}, {"namespace", ns}}},
            {"spec",
             {{"replicas", 1},
              {"selector", {{"matchLabels", {{"app", "web"}}}}},
              {"template",
               {{"metadata",
                 {{"labels", {{"app", "web"}}}, {"annotations", {{"sim.velor.dev/hold", "true"}}}}},
                {"spec", {{"containers", {container}}}}}}}}};
}

const Json* finding_of(const Json& event, const std::string& rule, const std::string& ns) {
    for (const auto& g : event["health"]["groups"])
        if (g["rule"] == rule)
            for (const auto& item : g["items"])
                if (item["object"]["namespace"] == ns)
                    return &item;
    return nullptr;
}

class DiagnosticsAgainstFaults : public DiagnosticsCommands {
protected:
    void SetUp() override {
        DiagnosticsCommands::SetUp();
        sim_.admin("DELETE", "/faults");
    }
    void TearDown() override {
        sim_.admin("DELETE", "/faults");
        DiagnosticsCommands::TearDown();
    }
};

TEST_F(DiagnosticsAgainstFaults, ForbiddenSecretsLeaveTheirReferencesUncheckedAndScoreEverything) {
    std::string ns = fresh_namespace("diag-secrets");
    sim_.admin("POST", "/faults",
               {{"method", "GET"}, {"path", "/api/v1/secrets"}, {"status", 403}});
    sim_.seed(deployment_needing(ns));
    start_ticking();
    watch();

    auto event = wait_for([&](const Json& e) {
        return e["ready"] == true && e["health"].is_object() && e["error"].is_object() &&
               finding_of(e, "missing-ref", ns);
    });
    ASSERT_TRUE(event.is_object());
    // The TLS Secret watch's refusal is the state's error; the metadata watch's is not shown.
    EXPECT_EQ(event["error"]["code"], "forbidden") << event["error"].dump();
    // Secret references cannot be checked, ConfigMap ones still are.
    EXPECT_EQ(finding_of(event, "missing-ref", ns)->at("detail"),
              "Needs ConfigMap missing-settings in " + ns + ".");
    // No category goes unchecked for Secrets that may not be read.
    for (const auto& category : event["health"]["categories"])
        EXPECT_EQ(category["unchecked"], false) << category.dump();
}

TEST_F(DiagnosticsAgainstFaults, AKubeletAnsweringPastTheLimitAddsNoUsageAndHoldsNoOneBack) {
    std::string ns = fresh_namespace("diag-slow");
    std::string fast = "fast-" + ns;
    std::string slow = "slow-" + ns;
    hub().set_usage_request_limit(200ms);
    sim_.seed(Json::array({ready_node(fast), ready_node(slow), pvc(ns, "quick"), pvc(ns, "late")}));
    sim_.admin("POST", "/nodes/" + fast + "/stats", node_stats(fast, ns, 97, "quick"));
    sim_.admin("POST", "/nodes/" + slow + "/stats", node_stats(slow, ns, 97, "late"));
    sim_.admin("POST", "/faults",
               {{"path", "/api/v1/nodes/" + slow + "/proxy/stats/summary"}, {"delayMs", 2000}});
    start_ticking();
    watch();

    auto event = wait_for([&](const Json& e) { return has_finding(e, "pvc-usage", ns, "quick"); });
    ASSERT_TRUE(event.is_object());
    for (const auto& e : events())
        EXPECT_FALSE(has_finding(e, "pvc-usage", ns, "late"));
}

// A node name is one path segment of the kubelet statistics address, whatever a hostile API
// server lists: it cannot add a query or a fragment, nor walk up the path.
TEST_F(DiagnosticsAgainstFaults, TheUsageReadEncodesTheNodeNameAsOnePathSegment) {
    auto& runtime = *harness_.app().state<kube::ClusterRuntime>();
    auto client = test::run_async(
        harness_.runtime(),
        kube::watch_client_for_cluster(runtime, *harness_.app().state<clusters::ClusterRegistry>(),
                                       *harness_.app().state<kubeconfig::KubeconfigStore>(), id_));
    ASSERT_TRUE(client.ok());
    sim_.clear_requests();
    auto usage = test::run_async(
        harness_.runtime(),
        read_pvc_usage(client->client, {"odd?x=1#y", "../../namespaces"}, std::chrono::seconds(5)));
    EXPECT_TRUE(usage.empty());
    std::set<std::string> paths;
    for (const auto& seen : sim_.requests())
        paths.insert(seen["path"].get<std::string>());
    EXPECT_TRUE(paths.contains("/api/v1/nodes/odd%3Fx%3D1%23y/proxy/stats/summary"))
        << Json(paths).dump();
    EXPECT_TRUE(paths.contains("/api/v1/nodes/..%2F..%2Fnamespaces/proxy/stats/summary"))
        << Json(paths).dump();
    EXPECT_FALSE(paths.contains("/api/v1/nodes/odd")) << Json(paths).dump();
}

} // namespace
} // namespace velor::diagnostics::testing
