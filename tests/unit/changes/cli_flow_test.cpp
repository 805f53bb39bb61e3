// Changes through velor-cli batch against the simulator, as a user of a prod cluster makes
// them: a scale refused without the typed cluster name and applied with it (kubectl sees the
// new count), both audited; the count remembered across a scale to zero; a Secret value read
// and changed without the value reaching the audit log or the log files.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include <nlohmann/json.hpp>

#include "support/app/cli_account.hpp"
#include "support/batch_cli.hpp"
#include "support/process.hpp"
#include "support/sim.hpp"

namespace velor::kube {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An absent file, or any read that read_file refuses, reads as empty, and so never matches a
// search.
std::string read_file(const fs::path& path) {
    return common::read_file(path, 1 << 24).value_or("");
}

// Every file under the folder that contains `needle`.
std::vector<std::string> files_containing(const fs::path& folder, const std::string& needle) {
    std::vector<std::string> found;
    // The recursive iterator throws if the folder does not exist, so both searched folders must be
    // there.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && read_file(entry.path()).find(needle) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

// The count is read through kubectl rather than velor-cli, so the check sees the cluster itself.
// The jsonpath adds a newline, which is trimmed at the end of this function.
std::string kubectl_replicas(const std::string& kubeconfig) {
    auto [status, out] =
        test::run_capture({"kubectl", "--kubeconfig", kubeconfig, "-n", "shop", "get", "deployment",
                           "web", "-o", "jsonpath={.spec.replicas}{\"\\n\"}"});
    // A failed run returns its output as text, which never equals a count, so the assertion shows
    // why it failed.
    if (status != 0)
        return "kubectl failed: " + out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

const Json deployments = {{"group", "apps"},
                          {"version", "v1"},
                          {"kind", "Deployment"},
                          {"plural", "deployments"},
                          {"namespaced", true}};

// This test runs only as the child that CliChanges starts inside a keyring session. The simulator
// holds a 3-replica Deployment and a Secret.
TEST(CliChild, ProdScaleFlow) {
    if (!test::in_keyring_session())
        GTEST_SKIP() << "runs inside CliChanges' session";
    auto sim = test::Simulator::start();
    sim.seed(Json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
        "metadata": {"name": "web", "namespace": "shop"},
        "spec": {"replicas": 3, "selector": {"matchLabels": {"app": "web"}},
        "template": {"metadata": {"labels": {"app": "web"}},
        "spec": {"containers": [{"name": "web", "image": "nginx:1"}]}}}})"));
    sim.seed(Json::parse(R"({"apiVersion": "v1", "kind": "Secret",
        "metadata": {"name": "db", "namespace": "shop"},
        "data": {"password": "cjV5HHAtIVQkxmTdlSP="}})")); // "r3vealed-value"

    test::BatchCli run({test::velor_cli_path().string(), "batch"});
    test::create_cli_account(run);
    auto imported = test::import_cli_cluster(run, sim.kubeconfig(), "Shop Prod", "prod");
    const std::string id = imported["id"];
    // Importing as "prod" turns on confirmChanges, so every change below needs the typed name.
    EXPECT_EQ(imported["confirmChanges"], true);

    auto scale = [&](int replicas, std::optional<std::string> confirmation) {
        Json args = {{"id", id},
                     {"target", deployments},
                     {"namespace", "shop"},
                     {"name", "web"},
                     {"action", {{"type", "scale"}, {"replicas", replicas}}}};
        if (confirmation)
            args["confirmation"] = *confirmation;
        return Json::parse(run.call("resource_action", args));
    };

    auto unconfirmed = scale(5, std::nullopt);
    EXPECT_EQ(unconfirmed["message"], "Changes on this cluster need confirmation.");
    // The name is matched by case: "shop prod" is refused, and kubectl still shows 3.
    auto mistyped = scale(5, "shop prod");
    EXPECT_EQ(mistyped["message"], "Type the cluster name to confirm a change on PROD.");
    EXPECT_EQ(kubectl_replicas(sim.kubeconfig()), "3");
    auto applied = scale(5, "Shop Prod");
    EXPECT_EQ(applied, Json({{"message", "Scaled web to 5"}, {"items", Json::array()}}));
    EXPECT_EQ(kubectl_replicas(sim.kubeconfig()), "5");

    // Scaling to 0 remembers the earlier count 5, and scaling back up clears it again.
    EXPECT_EQ(Json::parse(run.call("scale_memory_list", {{"id", id}})), Json::array());
    EXPECT_EQ(scale(0, "Shop Prod")["message"], "Scaled web to 0");
    EXPECT_EQ(Json::parse(run.call("scale_memory_list", {{"id", id}})),
              Json::array({{{"group", "apps"},
                            {"plural", "deployments"},
                            {"namespace", "shop"},
                            {"name", "web"},
                            {"replicas", 5}}}));
    EXPECT_EQ(scale(5, "Shop Prod")["message"], "Scaled web to 5");
    EXPECT_EQ(Json::parse(run.call("scale_memory_list", {{"id", id}})), Json::array());

    // A Secret value read and replaced.
    Json key = {{"id", id}, {"namespace", "shop"}, {"name", "db"}, {"key", "password"}};
    EXPECT_EQ(Json::parse(run.call("secret_reveal", key)),
              Json({{"value", "r3vealed-value"}, {"binary", false}}));
    auto change = key;
    change["change"] = {{"type", "set"}, {"value", "n3w-hidden-value"}, {"binary", false}};
    change["confirmation"] = "Shop Prod";
    // A successful key change answers with JSON null.
    EXPECT_EQ(run.call("secret_change_key", change), "null");

    fs::path config = std::getenv("XDG_CONFIG_HOME");
    fs::path data = std::getenv("XDG_DATA_HOME");
    std::vector<Json> entries;
    std::istringstream lines(read_file(config / "Velor" / "audit" / "audit.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        auto entry = Json::parse(line);
        if (entry["group"] != "velor.dev")
            entries.push_back(entry);
    }
    // There are seven object entries: the two refused scales, the scales to 5, 0 and 5, the reveal
    // and the secret-set. Entries of group velor.dev are skipped.
    ASSERT_EQ(entries.size(), 7u);
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(entries[i]["action"], "scale");
        EXPECT_EQ(entries[i]["clusterName"], "Shop Prod");
        EXPECT_EQ(entries[i]["environment"], "prod");
        EXPECT_EQ(entries[i]["error"], "forbidden");
    }
    EXPECT_EQ(entries[2]["action"], "scale");
    EXPECT_TRUE(!entries[2].contains("error") || entries[2]["error"].is_null());
    EXPECT_EQ(entries[5]["action"], "reveal");
    EXPECT_EQ(entries[6]["action"], "secret-set");

    // Neither value, nor the Base64 form of the new one, is in any file of the program.
    run.call("app_info");
    for (const std::string& value : {std::string("r3vealed-value"), std::string("n3w-hidden-value"),
                                     std::string("bjN3LWhpZGRlbi12YWx1ZQ==")}) {
        // Both the config and data trees are searched, and a match lists its path, so a failure
        // names the file.
        EXPECT_EQ(files_containing(config, value), std::vector<std::string>()) << value;
        EXPECT_EQ(files_containing(data, value), std::vector<std::string>()) << value;
    }
}

// This test is the parent: it skips inside the session and when velor-cli is missing. Otherwise it
// passes only if the child run in a keyring session passes.
TEST(CliChanges, ProdScaleThroughVelorCli) {
    if (test::in_keyring_session())
        GTEST_SKIP() << "the session's own child";
    if (!fs::exists(test::velor_cli_path()))
        GTEST_SKIP() << "velor-cli is not built";
    EXPECT_TRUE(test::run_in_keyring_session("CliChild.ProdScaleFlow"));
}

} // namespace
} // namespace velor::kube
