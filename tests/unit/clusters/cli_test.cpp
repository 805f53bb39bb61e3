// A kubeconfig pointing at a made-up server, through velor-cli: inspected, imported, listed,
// exported and removed in one batch run (import sessions live in the program's memory), signed
// in to an account created in the same run; then the cluster simulator's kinds and objects. The run gets its own D-Bus session with
// gnome-keyring, as the program keeps the session in the system keyring.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app/batch_cli.hpp"
#include "support/sim.hpp"

namespace velor::clusters {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test::BatchCli;

const fs::path cli = fs::path(VELOR_BINARY_DIR) / "velor-cli";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs in the child: the keyring is up, HOME and the XDG folders are private.
TEST(CliChild, KubeconfigFlow) {
    if (!std::getenv("VELOR_CLI_CHILD"))
        GTEST_SKIP() << "runs inside CliFlow's session";
    fs::path home = std::getenv("HOME");
    auto source = home / "downloads" / "made-up.yaml";
    fs::create_directories(source.parent_path());
    std::ofstream(source) << "clusters: [{name: m, cluster: {server: 'https://made-up.invalid'}}]\n"
                             "users: [{name: u, user: {token: not-a-real-token}}]\n"
                             "contexts: [{name: made-up, context: {cluster: m, user: u}}]\n";
    auto exported = home / "exported.yaml";
    BatchCli run({cli.string(), "batch", "--dialog-path", exported.string()});

    test::create_account(run);

    auto inspected = Json::parse(
        run.call("kubeconfig_inspect", {{"source", {{"kind", "file"}, {"path", source}}}}));
    ASSERT_TRUE(inspected.contains("sessionId")) << inspected.dump();
    EXPECT_EQ(inspected["sourceLabel"], "made-up.yaml");
    auto imported = Json::parse(run.call(
        "clusters_import",
        {{"sessionId", inspected["sessionId"]},
         {"items",
          Json::array({{{"context", "made-up"}, {"name", "Made Up"}, {"environment", "test"}}})}}));
    ASSERT_TRUE(imported.is_array()) << imported.dump();
    std::string id = imported[0]["id"];
    EXPECT_EQ(Json::parse(run.call("clusters_list")), imported);

    EXPECT_EQ(Json::parse(run.call("clusters_export", {{"id", id}})), exported.string());
    auto stored = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Velor" / "kubeconfigs" /
                  imported[0]["kubeconfigFile"].get<std::string>();
    EXPECT_EQ(read_file(exported), read_file(stored));
    EXPECT_NE(read_file(exported).find("https://made-up.invalid"), std::string::npos);

    EXPECT_EQ(run.call("clusters_remove", {{"id", id}}), "null");
    EXPECT_EQ(run.call("clusters_list"), "[]");
    EXPECT_FALSE(fs::exists(stored));

    // A cluster that answers: its kinds and a list of its objects.
    auto sim = test::Simulator::start();
    sim.seed({{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "from-cli"}, {"namespace", "cli-list"}}},
              {"data", {{"k", "v"}}}});
    auto sim_session = Json::parse(run.call(
        "kubeconfig_inspect", {{"source", {{"kind", "file"}, {"path", sim.kubeconfig()}}}}));
    auto sim_cluster = Json::parse(run.call(
        "clusters_import",
        {{"sessionId", sim_session["sessionId"]},
         {"items", Json::array({{{"context", "sim"}, {"name", "Sim"}, {"environment", "test"}}})}}));
    ASSERT_TRUE(sim_cluster.is_array()) << sim_cluster.dump();
    const std::string sim_id = sim_cluster[0]["id"];
    auto kinds = Json::parse(run.call("cluster_discovery", {{"id", sim_id}, {"refresh", false}}));
    ASSERT_TRUE(kinds.is_array()) << kinds.dump();
    EXPECT_TRUE(std::any_of(kinds.begin(), kinds.end(), [](const Json& kind) {
        return kind["kind"] == "ConfigMap" && kind["plural"] == "configmaps";
    }));
    auto listed = Json::parse(run.call(
        "resource_list",
        {{"id", sim_id},
         {"target",
          {{"group", ""}, {"version", "v1"}, {"kind", "ConfigMap"}, {"plural", "configmaps"},
           {"namespaced", true}}},
         {"query", {{"namespace", "cli-list"}}}}));
    ASSERT_TRUE(listed.is_array()) << listed.dump();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const Json& object) {
        return object["metadata"]["name"] == "from-cli" && object["data"]["k"] == "v";
    })) << listed.dump();
}

TEST(CliFlow, KubeconfigThroughVelorCli) {
    if (!fs::exists(cli))
        GTEST_SKIP() << "velor-cli is not built";
    EXPECT_TRUE(test::run_in_keyring_session("CliChild.KubeconfigFlow"));
}

} // namespace
} // namespace velor::clusters
