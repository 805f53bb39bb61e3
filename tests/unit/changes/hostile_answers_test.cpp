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
        return call("resource_list",
                    {{"id", id_}, {"target", target}, {"query", {{"namespace", ns_}}}});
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
    auto created = test::failed_reply(call("resource_create", {{"id", id_},
                                                               {"target", configmaps()},
                                                               {"manifest", config_map("deep")},
                                                               {"dryRun", false}}));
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
    auto secret_list = test::failed_reply(list(secrets()));
    EXPECT_NE(secret_list.dump().find("not valid JSON"), std::string::npos) << secret_list;

    answer("GET", collection("configmaps") + "/deep", {{"head", deep_}});
    test::failed_reply(
        call("resource_describe",
             {{"id", id_}, {"target", configmaps()}, {"namespace", ns_}, {"name", "deep"}}));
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
    // Every read of /apis, aggregated or not, gets the oversized document.
    sim_.fault({{"method", "GET"},
                {"path", "/apis"},
                {"raw",
                 {{"head", R"({"kind":"APIGroupDiscoveryList","items":[],"x":")"},
                  {"chunk", std::string(1u << 20, 'x')},
                  {"times", 17},
                  {"tail", "\"}"}}}});
    auto failed = test::failed_reply(call("cluster_discovery", {{"id", id_}, {"refresh", true}}));
    EXPECT_NE(failed.dump().find("larger than 16777216 bytes"), std::string::npos) << failed;
    sim_.admin("DELETE", "/faults");
    auto again = ok("cluster_discovery", {{"id", id_}, {"refresh", true}});
    EXPECT_TRUE(again.is_array()) << again;
}

TEST_F(HostileAnswers, ARepeatedKeyInAnAnswerKeepsItsLaterValue) {
    answer("POST", collection("configmaps"),
           {{"head", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"twice",)"
                     R"("namespace":")" +
                         ns_ + R"(","uid":"u-1"},"data":{"k":"first","k":"second"}})"}});
    auto created = test::resolved_reply(call("resource_create", {{"id", id_},
                                                                 {"target", configmaps()},
                                                                 {"manifest", config_map("twice")},
                                                                 {"dryRun", false}}));
    EXPECT_EQ(created["data"]["k"], "second") << created;
}

TEST_F(HostileAnswers, AWatchLineWithoutItsEndIsCutAndTheListGoesOn) {
    constexpr std::uint32_t channel = 43;
    // Gigabytes without a line break on the first watch: held whole (and searched again on
    // every chunk) the stream would never give way to the next one.
    sim_.fault({{"method", "GET"},
                {"path", collection("configmaps")},
                {"query", {{"watch", "true"}}},
                {"raw", {{"chunk", std::string(1u << 20, 'x')}, {"times", 4096}}},
                {"times", 1}});
    auto subscription =
        ok("resource_watch", {{"id", id_},
                              {"target", configmaps()},
                              {"namespaces", {ns_}},
                              {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
    ASSERT_TRUE(subscription.is_number_unsigned()) << subscription;
    // The object is made once the hostile watch has begun, so only a later watch can bring it.
    auto watching = [&] {
        for (const auto& request : sent("GET", collection("configmaps")))
            if (request["rawQuery"].get<std::string>().find("watch=true") != std::string::npos)
                return true;
        return false;
    };
    auto started = std::chrono::steady_clock::now();
    while (!watching() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(watching());
    sim_.seed({{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", "after-the-cut"}, {"namespace", ns_}}},
               {"data", {{"k", "v"}}}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    std::size_t acknowledged = 0; // events confirmed, so that the list never holds back
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        auto events = harness_.page().events(channel);
        for (; acknowledged < events.size(); ++acknowledged) {
            const auto& text = events[acknowledged];
            seen = seen || text.find("after-the-cut") != std::string::npos;
            auto event = Json::parse(text);
            if (event.contains("seq"))
                call("resource_watch_ack", {{"subscription", subscription}, {"seq", event["seq"]}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen) << "the object made after the cut never arrived";
    EXPECT_EQ(ok("resource_unwatch", {{"subscription", subscription}}), nullptr);
}

} // namespace
} // namespace velor::kube::testing
