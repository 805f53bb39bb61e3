// The view commands through the dispatcher against a cluster simulator: a harness with a
// signed-in user and the simulator's kubeconfig imported as a registered cluster; pods seeded
// as their kubelet reports them; and the events a page receives on a channel.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app/test_shell.hpp"
#include "support/sim.hpp"
#include "unit/kube/kube_test.hpp"
#include "unit/clusters/signed_in.hpp"

namespace velor::views_test {

using Json = nlohmann::json;

// The simulator of the test program (the one the cluster access helpers connect to); tests
// that need a cluster of their own (cluster-scoped objects such as nodes) start another.
inline test::Simulator& shared_sim() {
    return kube::testing::sim();
}

// A client of a simulator's admin user.
inline kube::KubeClient admin_client_of(test::Simulator& simulator) {
    auto config = kube::testing::read_json_file(simulator.kubeconfig());
    auto client = kube::testing::connect(kube::testing::make_kubeconfig(
        config["clusters"][0]["cluster"], config["users"][0]["user"]));
    if (!client.ok())
        throw std::runtime_error("admin client: " + client.error().serialize_compact());
    return std::move(client).value();
}

inline Json target_json(const std::string& group, const std::string& version,
                        const std::string& kind, const std::string& plural, bool namespaced) {
    return {{"group", group},
            {"version", version},
            {"kind", kind},
            {"plural", plural},
            {"namespaced", namespaced}};
}

inline Json pods_target() {
    return target_json("", "v1", "Pod", "pods", true);
}

// A running pod with these containers, on node "node-a".
inline Json running_pod(const std::string& ns, const std::string& name,
                        const std::vector<std::string>& containers = {"app"}) {
    Json specs = Json::array();
    Json statuses = Json::array();
    for (const auto& container : containers) {
        specs.push_back({{"name", container}, {"image", "busybox"}});
        statuses.push_back({{"name", container},
                            {"ready", true},
                            {"restartCount", 0},
                            {"state", {{"running", {{"startedAt", "2024-01-01T00:00:00Z"}}}}}});
    }
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec", {{"nodeName", "node-a"}, {"containers", specs}}},
            {"status", {{"phase", "Running"}, {"containerStatuses", statuses}}}};
}

class ViewCommands : public ::testing::Test {
protected:
    explicit ViewCommands(test::Simulator& simulator = shared_sim()) : sim_(simulator) {}

    void SetUp() override {
        test::sign_in();
        std::ifstream in(sim_.kubeconfig());
        std::stringstream text;
        text << in.rdbuf();
        auto session = ok("kubeconfig_inspect",
                          {{"source", {{"kind", "pasted"}, {"text", text.str()}}}})["sessionId"];
        id_ = ok("clusters_import",
                 {{"sessionId", session},
                  {"items", Json::array({{{"context", "sim"},
                                          {"name", "Sim"},
                                          {"environment", "test"}}})}})[0]["id"];
    }
    void TearDown() override {
        sim_.admin("DELETE", "/faults");
        test::sign_out();
    }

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

    // The events of a channel so far, parsed.
    std::vector<Json> events(std::uint32_t channel) {
        std::vector<Json> parsed;
        for (const auto& text : harness_.page().events(channel))
            parsed.push_back(Json::parse(text));
        return parsed;
    }
    // Waits until the channel has an event of this type; all events so far.
    std::vector<Json> wait_for_type(std::uint32_t channel, const std::string& type,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (std::size_t count = 1;; ++count) {
            auto so_far = events(channel);
            for (const auto& event : so_far)
                if (event.value("type", "") == type)
                    return so_far;
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::milliseconds(0) ||
                !harness_.page().wait_for_events(
                    channel, so_far.size() + 1,
                    std::chrono::duration_cast<std::chrono::milliseconds>(left)))
                return events(channel);
        }
    }

    test::Simulator& sim_;
    test::CommandHarness harness_;
    std::string id_;
};

// The lines of every "lines" event, in order.
inline std::vector<std::string> lines_of(const std::vector<Json>& events) {
    std::vector<std::string> lines;
    for (const auto& event : events)
        if (event.value("type", "") == "lines")
            for (const auto& line : event.at("lines"))
                lines.push_back(line.get<std::string>());
    return lines;
}

inline std::vector<std::string> types_of(const std::vector<Json>& events) {
    std::vector<std::string> types;
    for (const auto& event : events)
        types.push_back(event.value("type", ""));
    return types;
}

} // namespace velor::views_test
