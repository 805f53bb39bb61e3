// The connection test and the health probe through the dispatcher against the cluster
// simulator: a good cluster, a user who may not list nodes, and a server whose certificate the
// kubeconfig does not trust.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/app/test_shell.hpp"
#include "support/sim.hpp"
#include "unit/clusters/signed_in.hpp"

namespace velor::clusters {
namespace {

using Json = nlohmann::json;
using Kind = CallResult::Kind;

// One simulator for the whole test program, started on first use; a function-local static starts
// it once and keeps it running across tests.
test::Simulator& simulator() {
    static test::Simulator instance = test::Simulator::start();
    return instance;
}

// Reads the kubeconfig the simulator wrote and parses it as JSON, so tests can edit fields before
// pasting it back as text.
Json sim_kubeconfig() {
    std::ifstream in(simulator().kubeconfig());
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

class ClusterAccessCommands : public ::testing::Test {
protected:
    // Faults are cleared before and after each test so that one a test sets cannot reach the next.
    void SetUp() override {
        test::sign_in();
        simulator().admin("DELETE", "/faults");
    }
    void TearDown() override {
        simulator().admin("DELETE", "/faults");
        test::sign_out();
    }

    CallResult call(std::string_view name, Json args) {
        return harness_.call(name, std::move(args));
    }
    // Pastes the kubeconfig into `kubeconfig_inspect` and returns the new import session id used
    // by the later calls.
    std::string session_of(const Json& kubeconfig) {
        auto result = call("kubeconfig_inspect",
                           {{"source", {{"kind", "pasted"}, {"text", kubeconfig.dump()}}}});
        EXPECT_EQ(result.kind, Kind::resolved) << result.text;
        return Json::parse(result.text).at("sessionId");
    }

    test::CommandHarness harness_;
};

TEST_F(ClusterAccessCommands, GoodClusterIsTestedImportedAndProbed) {
    auto session = session_of(sim_kubeconfig());
    auto tested = call("kubeconfig_test", {{"sessionId", session}, {"context", "sim"}});
    ASSERT_EQ(tested.kind, Kind::resolved) << tested.text;
    auto health = Json::parse(tested.text);
    EXPECT_TRUE(health["serverVersion"].get<std::string>().starts_with("v1.")) << tested.text;
    // "kubeconfig" because the simulator's kubeconfig carries the certificate authority data.
    EXPECT_EQ(health["tlsTrust"], "kubeconfig");
    EXPECT_TRUE(health["nodeCount"].is_number()) << tested.text;

    auto imported = call(
        "clusters_import",
        {{"sessionId", session},
         {"items", Json::array({{{"context", "sim"}, {"name", "Sim"}, {"environment", "test"}}})}});
    ASSERT_EQ(imported.kind, Kind::resolved) << imported.text;
    auto id = Json::parse(imported.text)[0]["id"].get<std::string>();
    auto probed = call("clusters_health", {{"id", id}});
    ASSERT_EQ(probed.kind, Kind::resolved) << probed.text;
    EXPECT_EQ(Json::parse(probed.text)["serverVersion"], health["serverVersion"]);
}

TEST_F(ClusterAccessCommands, ForbiddenNodeListLeavesTheCountUnknown) {
    // The simulator answers 403 on the node list, as for a user without that permission.
    simulator().fault({{"path", "/api/v1/nodes"}, {"status", 403}});
    auto session = session_of(sim_kubeconfig());
    auto tested = call("kubeconfig_test", {{"sessionId", session}, {"context", "sim"}});
    ASSERT_EQ(tested.kind, Kind::resolved) << tested.text;
    auto health = Json::parse(tested.text);
    // A forbidden node list leaves the test resolved with a null count and one note, not failed.
    EXPECT_TRUE(health["nodeCount"].is_null());
    EXPECT_EQ(health["notes"],
              Json::array({"Your account may not list nodes; node count unknown."}));
}

TEST_F(ClusterAccessCommands, UntrustedServerCertificateIsATlsError) {
    auto kubeconfig = sim_kubeconfig();
    // Without the CA data nothing in the kubeconfig trusts the simulator's certificate, so the TLS
    // handshake fails.
    kubeconfig["clusters"][0]["cluster"].erase("certificate-authority-data");
    auto session = session_of(kubeconfig);
    auto tested = call("kubeconfig_test", {{"sessionId", session}, {"context", "sim"}});
    ASSERT_EQ(tested.kind, Kind::failed) << tested.text;
    EXPECT_EQ(Json::parse(tested.text)["code"], "tls") << tested.text;
}

} // namespace
} // namespace velor::clusters
