// The resource commands through the dispatcher: a harness with a signed-in user and the
// simulator's kubeconfig imported as a registered cluster.
#pragma once

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"
#include "support/sim.hpp"
#include "unit/clusters/signed_in.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::kube::testing {

// The simulator's kubeconfig imported through the harness's commands; the new cluster's id.
inline std::string import_sim_cluster(test::CommandHarness& harness, test::Simulator& simulator) {
    std::ifstream in(simulator.kubeconfig());
    std::stringstream text;
    text << in.rdbuf();
    auto session = test::resolved_reply(
        harness.call("kubeconfig_inspect",
                     Json{{"source", {{"kind", "pasted"}, {"text", text.str()}}}}),
        "kubeconfig_inspect")["sessionId"];
    auto imported = test::resolved_reply(
        harness.call(
            "clusters_import",
            Json{{"sessionId", session},
                 {"items",
                  Json::array({{{"context", "sim"}, {"name", "Sim"}, {"environment", "test"}}})}}),
        "clusters_import");
    return imported[0]["id"];
}

// `simulator`: the test program's shared one unless a test needs a cluster of its own.
class ResourceCommands : public ::testing::Test {
protected:
    explicit ResourceCommands(test::Simulator& simulator = sim()) : sim_(simulator) {}

    void SetUp() override {
        test::sign_in();
        id_ = import_sim_cluster(harness_, sim_);
    }
    void TearDown() override {
        sim_.admin("DELETE", "/faults");
        test::sign_out();
    }

    Json ok(std::string_view name, Json args) {
        return test::resolved_reply(harness_.call(name, std::move(args)), name);
    }
    Json failed(std::string_view name, Json args) {
        return test::failed_reply(harness_.call(name, std::move(args)), name);
    }
    CallResult call(std::string_view name, Json args) {
        return harness_.call(name, std::move(args));
    }

    test::Simulator& sim_;
    test::CommandHarness harness_;
    std::string id_;
};

inline Json target_json(const std::string& group, const std::string& version,
                        const std::string& kind, const std::string& plural, bool namespaced) {
    return {{"group", group},
            {"version", version},
            {"kind", kind},
            {"plural", plural},
            {"namespaced", namespaced}};
}

} // namespace velor::kube::testing
