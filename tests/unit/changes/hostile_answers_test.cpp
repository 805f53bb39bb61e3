// A hostile API server (the simulator answering with injected raw bodies) through the
// dispatcher: answers nested past the bound, items and discovery documents past their caps, and
// repeated keys; each call fails with an error (or reads as the server's own libraries read it)
// and the program goes on answering.
#include <chrono>
#include <string>
#include <thread>

#include "unit/changes/changes_fixture.hpp"

namespace velor::kube::testing {
namespace {

std::string nested_objects(std::size_t depth) {
    std::string text;
    text.reserve(depth * 6 + 1);
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += '1';
    text.append(depth, '}');
    return text;
}

class HostileAnswers : public ChangeCommands {
protected:
    void SetUp() override {
        ChangeCommands::SetUp();
        ns_ = fresh("hostile");
        sim_.seed({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
    }

    // The next request of `method` to `path` is answered with status 200 and this body.
    void answer(const std::string& method, const std::string& path, Json raw) {
        sim_.fault({{"method", method}, {"path", path}, {"raw", std::move(raw)}, {"times", 1}});
    }
    std::string collection(const std::string& plural) const {
        return "/api/v1/namespaces/" + ns_ + "/" + plural;
    }
    CallResult list(const Json& target) {
        return call("resource_list", {{"id", id_}, {"target", target}, {"query", {{"namespace", ns_}}}});
    }
    // The program still reads the cluster.
    void expect_alive() {
        auto listed = ok("resource_list",
                         {{"id", id_}, {"target", configmaps()}, {"query", {{"namespace", ns_}}}});
        EXPECT_TRUE(listed.is_array()) << listed;
    }
    Json config_map(const std::string& name) {
        return {{"metadata", {{"name", name}, {"namespace", ns_}}}, {"data", {{"k", "v"}}}};
    }

    std::string ns_;
    const std::string deep_ = nested_objects(100'000);
};

TEST_F(HostileAnswers, AnswersNestedPastTheBoundFailTheCall) {
    answer("POST", collection("configmaps"), {{"head", deep_}});
    auto created = test::failed_reply(
        call("resource_create",
             {{"id", id_}, {"target", configmaps()}, {"manifest", config_map("deep")}, {"dryRun", false}}));
    EXPECT_NE(created["detail"].get<std::string>().find("recursion limit exceeded"),
              std::string::npos)
        << created;

    answer("PATCH", collection("configmaps") + "/deep", {{"head", deep_}});
    test::failed_reply(call("resource_apply", {{"id", id_},
                                               {"target", configmaps()},
                                               {"manifest", config_map("deep")},
                                               {"dryRun", false},
                                               {"force", false}}));

    // A Secret list is read into a tree to be blanked; a deep item fails the answer.
    answer("GET", collection("secrets"),
           {{"head", R"({"kind":"SecretList","metadata":{},"items":[{"metadata":{"name":"s",)"
                     R"("namespace":"x","uid":"u"},"data":)" +
                         deep_ + "}]}"}});
    auto secrets = test::failed_reply(list(secrets()));
    EXPECT_NE(secrets.dump().find("not valid JSON"), std::string::npos) << secrets;

    answer("GET", collection("configmaps") + "/deep", {{"head", deep_}});
    test::failed_reply(call("resource_describe", {{"id", id_},
                                                  {"target", configmaps()},
                                                  {"namespace", ns_},
                                                  {"name", "deep"}}));
    expect_alive();
}

TEST_F(HostileAnswers, AListItemPastItsCapFailsTheList) {
    answer("GET", collection("configmaps"),
           {{"head", R"({"kind":"ConfigMapList","metadata":{},"items":[{"data":{"k":")"},
            {"chunk", std::string(1u << 20, 'x')},
            {"times", 65}});
    auto failed = test::failed_reply(list(configmaps()));
    EXPECT_NE(failed.dump().find("a list item is longer than 67108864 bytes"), std::string::npos)
        << failed;
    expect_alive();
}

TEST_F(HostileAnswers, ADiscoveryDocumentPastItsCapFailsTheDiscovery) {
    answer("GET", "/apis", {{"head", R"({"kind":"APIGroupDiscoveryList","items":[],"x":")"},
                            {"chunk", std::string(1u << 20, 'x')},
                            {"times", 17},
                            {"tail", "\"}"}});
    auto failed = test::failed_reply(call("cluster_discovery", {{"id", id_}, {"refresh", true}}));
    EXPECT_NE(failed.dump().find("larger than 16777216 bytes"), std::string::npos) << failed;
    auto again = ok("cluster_discovery", {{"id", id_}, {"refresh", true}});
    EXPECT_TRUE(again.is_array()) << again;
}

TEST_F(HostileAnswers, ARepeatedKeyInAnAnswerKeepsItsLaterValue) {
    answer("POST", collection("configmaps"),
           {{"head", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"twice",)"
                     R"("namespace":")" +
                         ns_ + R"(","uid":"u-1"},"data":{"k":"first","k":"second"}})"}});
    auto created = test::resolved_reply(
        call("resource_create",
             {{"id", id_}, {"target", configmaps()}, {"manifest", config_map("twice")}, {"dryRun", false}}));
    EXPECT_EQ(created["data"]["k"], "second") << created;
}

TEST_F(HostileAnswers, AWatchLineWithoutItsEndFailsTheStream) {
    constexpr std::uint32_t channel = 43;
    sim_.fault({{"method", "GET"},
                {"path", collection("configmaps")},
                {"query", {{"watch", "true"}}},
                {"raw", {{"chunk", std::string(1u << 20, 'x')}, {"times", 17}}},
                {"times", 1}});
    auto subscription = ok("resource_watch", {{"id", id_},
                                              {"target", configmaps()},
                                              {"namespaces", {ns_}},
                                              {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
    ASSERT_TRUE(subscription.is_number_unsigned()) << subscription;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool failed = false;
    while (!failed && std::chrono::steady_clock::now() < deadline) {
        for (const auto& text : harness_.page().events(channel))
            failed = failed || text.find("a line longer than 16777216 bytes") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(failed) << "no error event; events: " << harness_.page().events(channel).size();
    EXPECT_EQ(ok("resource_unwatch", {{"subscription", subscription}}), nullptr);
    expect_alive();
}

} // namespace
} // namespace velor::kube::testing
