// The session commands through the dispatcher against the simulator: a signed-in harness with
// the simulator imported, pods seeded in a namespace of the test's own, and the events of one
// channel read back as JSON.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "account.hpp"
#include "unit/kube/commands_fixture.hpp"

namespace velor::kube::testing {

using namespace std::chrono_literals;

inline std::string fresh_namespace(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

inline Json running_pod(const std::string& ns, const std::string& name,
                        Json annotations = Json::object(), Json labels = Json::object(),
                        bool ready = true) {
    Json conditions = Json::array({{{"type", "Ready"}, {"status", ready ? "True" : "False"}}});
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata",
             {{"name", name}, {"namespace", ns}, {"annotations", annotations}, {"labels", labels}}},
            {"spec",
             {{"nodeName", "node-1"},
              {"containers",
               {{{"name", "c"},
                 {"image", "busybox"},
                 {"ports", {{{"name", "web"}, {"containerPort", 8080}}}}}}}}},
            {"status",
             {{"phase", "Running"},
              {"conditions", conditions},
              {"containerStatuses",
               {{{"name", "c"}, {"ready", ready}, {"state", {{"running", Json::object()}}}}}}}}};
}

class SessionCommands : public ResourceCommands {
protected:
    static constexpr std::uint32_t channel = 7;
    const std::string channel_arg = "__CHANNEL__:" + std::to_string(channel);

    std::vector<Json> events() {
        std::vector<Json> out;
        for (const auto& text : harness_.page().events(channel)) {
            auto event = Json::parse(text, nullptr, false);
            EXPECT_FALSE(event.is_discarded()) << "not JSON: " << text;
            out.push_back(event);
        }
        return out;
    }
    // All output text so far.
    std::string output() {
        std::string text;
        for (const auto& event : events())
            if (event["type"] == "output")
                text += event["data"].get<std::string>();
        return text;
    }
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
    bool output_contains(const std::string& text) {
        return eventually([&] { return output().find(text) != std::string::npos; });
    }
    // Signs out of this harness's account (the gate's account may be another harness's), which
    // runs the sign-out hooks the set-up registered.
    void sign_out_here() { account::end_session(*harness_.app().state<Accounts>()); }
    void sign_in_here() {
        ASSERT_TRUE(account::start_session(*harness_.app().state<Accounts>()).ok());
    }

    std::optional<Json> exit_event() {
        for (const auto& event : events())
            if (event["type"] == "exit")
                return event;
        return std::nullopt;
    }
};

} // namespace velor::kube::testing
