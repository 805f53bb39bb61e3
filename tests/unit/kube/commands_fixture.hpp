// The resource commands through the dispatcher: a harness with a signed-in user and the
// simulator's kubeconfig imported as a registered cluster.
#pragma once

#include <gtest/gtest.h>

#include "support/app/test_shell.hpp"
#include "unit/clusters/signed_in.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::kube::testing {

class ResourceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        test::sign_in();
        std::ifstream in(sim().kubeconfig());
        std::stringstream text;
        text << in.rdbuf();
        auto session = ok("kubeconfig_inspect",
                          {{"source", {{"kind", "pasted"}, {"text", text.str()}}}})["sessionId"];
        id_ = ok("clusters_import", {{"sessionId", session},
                                     {"items", Json::array({{{"context", "sim"},
                                                             {"name", "Sim"},
                                                             {"environment", "test"}}})}})[0]["id"];
    }
    void TearDown() override { test::sign_out(); }

    Json ok(std::string_view name, Json args) {
        auto result = harness_.call(name, std::move(args));
        EXPECT_EQ(result.kind, CallResult::Kind::resolved) << name << ": " << result.text;
        return result.kind == CallResult::Kind::resolved ? Json::parse(result.text) : Json();
    }
    Json failed(std::string_view name, Json args) {
        auto result = harness_.call(name, std::move(args));
        EXPECT_EQ(result.kind, CallResult::Kind::failed) << name << ": " << result.text;
        return result.kind == CallResult::Kind::failed ? Json::parse(result.text) : Json();
    }
    CallResult call(std::string_view name, Json args) {
        return harness_.call(name, std::move(args));
    }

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
