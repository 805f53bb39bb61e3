// resource_describe through the dispatcher against the simulator: an object with its events,
// a Secret without its values, a service with its endpoint slices, a node with its pods, and
// the failures before and after the object is fetched.
#include "unit/views/views_fixture.hpp"

namespace velor::views_test {
namespace {

Json unknown_kind() {
    return target_json("example.com", "v1", "Widget", "widgets", true);
}

class DescribeCommand : public ViewCommands {
protected:
    std::string describe(const Json& target, const std::optional<std::string>& ns,
                         const std::string& name) {
        Json args = {{"id", id_}, {"target", target}, {"name", name}};
        args["namespace"] = ns ? Json(*ns) : Json(nullptr);
        auto text = ok("resource_describe", args);
        return text.is_string() ? text.get<std::string>() : std::string();
    }
    Json describe_failure(const Json& target, const Json& ns, const std::string& name) {
        return failed("resource_describe",
                      {{"id", id_}, {"target", target}, {"namespace", ns}, {"name", name}});
    }
    std::string uid_of(const Json& seeded) { return seeded["items"][0]["metadata"]["uid"]; }

    Json event(const std::string& ns, const std::string& name, const std::string& uid,
               const std::string& reason) {
        return {{"apiVersion", "v1"},
                {"kind", "Event"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"involvedObject", {{"uid", uid}, {"kind", "Pod"}}},
                {"type", "Warning"},
                {"reason", reason},
                {"message", "seen " + reason},
                {"lastTimestamp", "2024-01-01T00:00:00Z"},
                {"source", {{"component", "kubelet"}}}};
    }
};

TEST_F(DescribeCommand, APodWithItsOwnEventsOnly) {
    auto uid = uid_of(sim_.seed(running_pod("desc-a", "web")));
    auto other = uid_of(sim_.seed(running_pod("desc-a", "other")));
    sim_.seed(Json::array({event("desc-a", "e1", uid, "BackOff"),
                           event("desc-a", "e2", other, "NotMine")}));
    auto text = describe(pods_target(), "desc-a", "web");
    EXPECT_TRUE(text.starts_with("Name:               web\nNamespace:          desc-a\n")) << text;
    EXPECT_NE(text.find("Node:               node-a\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Containers:\n  app:\n    Image:              busybox\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    State:              Running\n      Started:"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Events:\n  Type     Reason   Age"), std::string::npos) << text;
    EXPECT_NE(text.find("BackOff"), std::string::npos);
    EXPECT_EQ(text.find("NotMine"), std::string::npos);
    EXPECT_TRUE(text.ends_with("seen BackOff\n")) << text;
}

// A message that ends in a line break keeps its table row on one line.
TEST_F(DescribeCommand, AnEventMessageEndingInALineBreakKeepsTheTable) {
    auto uid = uid_of(sim_.seed(running_pod("desc-nl", "web")));
    auto broken = event("desc-nl", "e1", uid, "Pulled");
    broken["message"] = "image pulled\r\n";
    sim_.seed(Json::array({broken}));
    auto text = describe(pods_target(), "desc-nl", "web");
    EXPECT_TRUE(text.ends_with("image pulled\n")) << text;
    EXPECT_EQ(text.find("image pulled\r"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
}

TEST_F(DescribeCommand, ASecretShowsKeySizesAndNoValues) {
    sim_.seed({{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata",
                {{"name", "db"},
                 {"namespace", "desc-b"},
                 {"annotations",
                  {{"kubectl.kubernetes.io/last-applied-configuration",
                    R"({"stringData":{"password":"hunter2"}})"}}}}},
               {"type", "Opaque"},
               {"data", {{"password", "aHVudGVyMg=="}, {"user", "YWRtaW4="}}}});
    auto text = describe(target_json("", "v1", "Secret", "secrets", true), "desc-b", "db");
    EXPECT_NE(text.find("Type:               Opaque\nData:\n  password:           7 bytes\n"
                        "  user:               5 bytes\n"),
              std::string::npos)
        << text;
    for (const char* hidden : {"aHVudGVyMg==", "hunter2", "YWRtaW4=", "last-applied"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
}

Json service(const std::string& namespace_, const std::string& name) {
    return {{"apiVersion", "v1"},
            {"kind", "Service"},
            {"metadata", {{"name", name}, {"namespace", namespace_}}},
            {"spec",
             {{"selector", {{"app", name}}},
              {"ports",
               {{{"name", "http"}, {"port", 80}, {"targetPort", 8080}, {"protocol", "TCP"}}}}}}};
}

Json endpoint_slice(const std::string& namespace_, const std::string& name,
                    const std::string& service, const std::vector<std::string>& addresses) {
    Json endpoints = Json::array();
    for (const auto& address : addresses)
        endpoints.push_back({{"addresses", {address}}, {"conditions", {{"ready", true}}}});
    return {{"apiVersion", "discovery.k8s.io/v1"},
            {"kind", "EndpointSlice"},
            {"metadata",
             {{"name", name},
              {"namespace", namespace_},
              {"labels", {{"kubernetes.io/service-name", service}}}}},
            {"addressType", "IPv4"},
            {"ports", {{{"name", "http"}, {"port", 8080}, {"protocol", "TCP"}}}},
            {"endpoints", endpoints}};
}

// The endpoints come from the service's own slices; slices that cannot be listed leave the
// describe without endpoints instead of failing it.
TEST_F(DescribeCommand, AServiceShowsTheAddressesOfItsSlices) {
    sim_.seed(Json::array({service("desc-c", "web"), service("desc-c", "api"),
                           endpoint_slice("desc-c", "web-a", "web", {"10.0.0.1", "10.0.0.2"}),
                           endpoint_slice("desc-c", "web-b", "web", {"10.0.0.3"}),
                           endpoint_slice("desc-c", "api-a", "api", {"10.0.9.9"}),
                           service("desc-c2", "web")}));
    sim_.fault({{"path", "/apis/discovery.k8s.io/v1/namespaces/desc-c2/endpointslices"},
                {"status", 403}});
    const std::vector<std::pair<std::string, std::string>> cases{
        {"desc-c", "Endpoints:          10.0.0.1:8080,10.0.0.2:8080,10.0.0.3:8080\n"},
        {"desc-c2", "Endpoints:          <none>\n"},
    };
    for (const auto& [namespace_, endpoints] : cases) {
        sim_.clear_requests();
        auto text = describe(target_json("", "v1", "Service", "services", true), namespace_, "web");
        EXPECT_NE(text.find("Selector:           app=web\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Port:               http  80/TCP\nTargetPort:         8080/TCP\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(endpoints), std::string::npos) << text;
        bool asked = false;
        for (const auto& seen : sim_.requests())
            if (seen["path"] == "/apis/discovery.k8s.io/v1/namespaces/" + namespace_ + "/endpointslices") {
                asked = true;
                EXPECT_EQ(seen["query"].value("labelSelector", ""), "kubernetes.io/service-name=web");
            }
        EXPECT_TRUE(asked) << namespace_;
    }
}

TEST_F(DescribeCommand, ANodeWithThePodsRunningOnIt) {
    sim_.seed({{"apiVersion", "v1"},
               {"kind", "Node"},
               {"metadata", {{"name", "desc-node"}}},
               {"status", {{"allocatable", {{"cpu", "2"}, {"memory", "4Gi"}}}}}});
    auto on_node = running_pod("desc-d", "here");
    on_node["spec"]["nodeName"] = "desc-node";
    on_node["spec"]["containers"][0]["resources"] = {{"requests", {{"cpu", "500m"}, {"memory", "1Gi"}}}};
    auto done = running_pod("desc-d", "finished");
    done["spec"]["nodeName"] = "desc-node";
    done["status"]["phase"] = "Succeeded";
    sim_.seed(Json::array({on_node, done, running_pod("desc-d", "elsewhere")}));
    auto text = describe(target_json("", "v1", "Node", "nodes", false), std::nullopt, "desc-node");
    EXPECT_NE(text.find("Non-terminated Pods:(1 in total)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  desc-d     here"), std::string::npos) << text;
    EXPECT_EQ(text.find("finished"), std::string::npos);
    EXPECT_EQ(text.find("elsewhere"), std::string::npos);
    EXPECT_NE(text.find("  cpu       500m (25%)    0m (0%)\n  memory    1024Mi (25%)  0Mi (0%)\n"),
              std::string::npos)
        << text;
}

TEST_F(DescribeCommand, EventsThatCannotBeListedAreNone) {
    sim_.seed(running_pod("desc-e", "quiet"));
    sim_.fault({{"path", "/api/v1/namespaces/desc-e/events"}, {"status", 403}});
    auto text = describe(pods_target(), "desc-e", "quiet");
    EXPECT_TRUE(text.ends_with("Events:             <none>\n")) << text;
}

TEST_F(DescribeCommand, FailuresInTheOrderOfTheSteps) {
    sim_.seed(running_pod("desc-f", "there"));
    auto gone = describe_failure(pods_target(), "desc-f", "missing");
    EXPECT_EQ(gone, Json({{"code", "not_found"},
                          {"message", "This object no longer exists."},
                          {"detail", nullptr},
                          {"hint", nullptr}}));
    // A namespaced kind asked for without its namespace looks across the cluster.
    EXPECT_EQ(describe_failure(pods_target(), nullptr, "there")["message"],
              "This object no longer exists.");
    EXPECT_EQ(describe_failure(unknown_kind(), "desc-f", "there")["message"],
              "This resource kind is not available on the cluster.");

    sim_.clear_requests();
    EXPECT_EQ(describe_failure(pods_target(), "Desc F", "there")["message"],
              "This is not a valid namespace name.");
    EXPECT_EQ(describe_failure(pods_target(), "desc-f", "a/b")["message"],
              "This is not a valid object name.");
    EXPECT_TRUE(sim_.requests().empty());
}

} // namespace
} // namespace velor::views_test
