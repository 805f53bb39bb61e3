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

#include "support/sim.hpp"
#include "unit/kube/commands_fixture.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::views_test {

using Json = nlohmann::json;

// The simulator of the test program (the one the cluster access helpers connect to); tests
// that need a cluster of their own (cluster-scoped objects such as nodes) start another.
inline test::Simulator& shared_sim() {
    return kube::testing::sim();
}

using kube::testing::admin_client_of;
using kube::testing::target_json;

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

class ViewCommands : public kube::testing::ResourceCommands {
protected:
    explicit ViewCommands(test::Simulator& simulator = shared_sim())
        : ResourceCommands(simulator) {}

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
