// The cluster simulator from C++: start it, seed a pod, let a real client read it, and find the
// client's request in the simulator's log.
#include "support/sim.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velor::test {
namespace {

// Prefers the pinned kubectl, then /usr/bin/kubectl. An empty result makes the test skip, but only
// after the checks that need no client.
std::string kubectl_program() {
    const char* pinned = "/usr/lib/google-cloud-sdk/bin/kubectl.1.30";
    if (std::filesystem::exists(pinned))
        return pinned;
    return std::filesystem::exists("/usr/bin/kubectl") ? "/usr/bin/kubectl" : "";
}

TEST(SimulatorSmoke, StartsSeedsAndRecordsRequests) {
    auto sim = Simulator::start();
    // The simulator serves HTTPS on loopback, and its kubeconfig file must contain that exact URL.
    EXPECT_TRUE(sim.url().starts_with("https://127.0.0.1:"));
    std::ifstream file(sim.kubeconfig());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find(sim.url()), std::string::npos);

    // seed answers with the stored objects under "items", each given a non-empty uid by the
    // simulator.
    auto seeded = sim.seed({{"apiVersion", "v1"},
                            {"kind", "Pod"},
                            {"metadata", {{"name", "p1"}, {"namespace", "default"}}},
                            {"spec", {{"containers", {{{"name", "c"}, {"image", "busybox"}}}}}}});
    ASSERT_EQ(seeded.at("items").size(), 1u);
    EXPECT_FALSE(seeded["items"][0]["metadata"]["uid"].get<std::string>().empty());

    auto kubectl = kubectl_program();
    if (kubectl.empty())
        GTEST_SKIP() << "no kubectl on this machine";
    ProcessOptions options;
    options.env = {{"KUBECONFIG", sim.kubeconfig()}};
    // KUBECONFIG in the child's environment sends kubectl to the simulator; "-o name" prints
    // "pod/p1" and a newline.
    auto [status, out] = run_capture({kubectl, "get", "pod", "p1", "-o", "name"}, options);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "pod/p1\n");

    bool found = false;
    // Each recorded request carries method, path, status, protocol and user, so the client's GET
    // can be checked for 200 over HTTP/2.
    for (const auto& r : sim.requests()) {
        if (r["method"] == "GET" && r["path"] == "/api/v1/namespaces/default/pods/p1") {
            found = true;
            EXPECT_EQ(r["status"], 200);
            EXPECT_EQ(r["protocol"], "HTTP/2");
            EXPECT_EQ(r["user"], "kubernetes-admin");
        }
    }
    EXPECT_TRUE(found);

    // The next single request to this path answers 503 ("times" 1), so the second kubectl run must
    // exit non-zero.
    sim.fault({{"path", "/api/v1/namespaces/default/pods/p1"}, {"status", 503}, {"times", 1}});
    auto [failed, ignored] = run_capture({kubectl, "get", "pod", "p1", "-o", "name"}, options);
    EXPECT_NE(failed, 0);
}

} // namespace
} // namespace velor::test
