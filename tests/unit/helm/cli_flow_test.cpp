// Helm through velor-cli against the simulator: releases planted in Helm's storage format are
// listed, and an upgrade on a prod cluster is refused without the typed cluster name and
// recorded in the audit log.
#include <algorithm>

#include "support/app/cli_account.hpp"
#include "support/batch_cli.hpp"
#include "unit/helm/helm_fixture.hpp"

namespace velor::helm_test {
namespace {

// Runs in the child: the keyring is up, HOME and the XDG folders are private.
TEST(CliChild, HelmFlow) {
    if (!test::in_keyring_session())
        GTEST_SKIP() << "runs inside CliFlow's session";
    auto sim = test::Simulator::start();
    const std::string ns = "cli-helm";
    for (int revision : {1, 2}) {
        auto document = release_document(ns, "shop", revision,
                                         revision == 2 ? "deployed" : "superseded", web_manifest);
        sim.seed(release_secret(ns, "shop", revision, helm_payload(document)));
    }
    sim.seed(release_secret(ns, "damaged", 1, "!!"));

    test::BatchCli run({test::velor_cli_path().string(), "batch"});
    test::create_cli_account(run);
    auto imported = test::import_cli_cluster(run, sim.kubeconfig(), "Shop Prod", "prod");
    const std::string id = imported["id"];
    run.call("clusters_update", {{"id", id}, {"patch", {{"confirmChanges", true}}}});

    auto listed = Json::parse(run.call("helm_releases", {{"id", id}, {"namespaces", {ns}}}));
    ASSERT_TRUE(listed.is_array()) << listed.dump();
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "damaged");
    EXPECT_EQ(listed[0]["status"], "unknown");
    EXPECT_EQ(listed[1]["name"], "shop");
    EXPECT_EQ(listed[1]["revision"], 2);
    EXPECT_EQ(listed[1]["workloads"][0]["kind"], "Deployment");

    Json upgrade{
        {"id", id}, {"namespace", ns}, {"name", "shop"}, {"values", "a: 1\n"}, {"dryRun", false}};
    auto refused = Json::parse(run.call("helm_upgrade", upgrade));
    EXPECT_EQ(refused["code"], "forbidden") << refused.dump();
    EXPECT_EQ(refused["message"], "Changes on this cluster need confirmation.");
    upgrade["confirmation"] = "shop prod";
    refused = Json::parse(run.call("helm_upgrade", upgrade));
    EXPECT_EQ(refused["message"], "Type the cluster name to confirm a change on PROD.");

    auto entries = Json::parse(run.call("audit_recent", {{"limit", 10}}));
    std::size_t refusals = 0;
    for (const auto& entry : entries)
        if (entry["action"] == "helm-upgrade" && entry["name"] == "shop" &&
            entry["error"] == "forbidden" && entry["environment"] == "prod")
            ++refusals;
    EXPECT_EQ(refusals, 2u) << entries.dump();
}

TEST(CliFlow, HelmThroughVelorCli) {
    if (!fs::exists(test::velor_cli_path()))
        GTEST_SKIP() << "velor-cli is not built";
    EXPECT_TRUE(test::run_in_keyring_session("CliChild.HelmFlow"));
}

} // namespace
} // namespace velor::helm_test
