// news_cluster through the dispatcher against the cluster simulator: the components of the
// versions it runs, and the cached release and advisory items set beside them. The Helm part
// comes from a stand-in release reader set where the program's set-up sets the real one.
#include <atomic>

#include <unistd.h>

#include "common/files.hpp"
#include "support/sim.hpp"
#include "unit/helm/helm_fixture.hpp"
#include "unit/news/news_harness.hpp"

namespace velor::news::test {
namespace {

velor::test::Simulator& simulator() {
    static velor::test::Simulator* instance =
        new velor::test::Simulator(velor::test::Simulator::start({{"--version", "1.28.9+rke2r1"}}));
    return *instance;
}

std::string unique(const std::string& base) {
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

Json node(const std::string& name, const std::string& kubelet, const std::string& runtime) {
    return {{"apiVersion", "v1"},
            {"kind", "Node"},
            {"metadata", {{"name", name}}},
            {"status",
             {{"nodeInfo", {{"kubeletVersion", kubelet}, {"containerRuntimeVersion", runtime}}}}}};
}

Json workload(const std::string& kind, const std::string& ns, const std::string& name,
              const std::string& image) {
    Json labels{{"app", name}};
    return {
        {"apiVersion", "apps/v1"},
        {"kind", kind},
        {"metadata", {{"name", name}, {"namespace", ns}}},
        {"spec",
         {{"selector", {{"matchLabels", labels}}},
          {"template",
           {{"metadata", {{"labels", labels}}},
            {"spec", {{"containers", Json::array({{{"name", "main"}, {"image", image}}})}}}}}}}};
}

class ClusterNews : public NewsCommands {
protected:
    std::string import_simulator() {
        auto text = common::read_file(simulator().kubeconfig(), 1 << 20).value_or("");
        auto session =
            value("kubeconfig_inspect", {{"source", {{"kind", "pasted"}, {"text", text}}}});
        auto imported = value(
            "clusters_import",
            {{"sessionId", session["sessionId"]},
             {"items",
              Json::array({{{"context", "sim"}, {"name", "Sim"}, {"environment", "test"}}})}});
        return imported[0]["id"];
    }

    static const Json* component(const Json& report, const std::string& name,
                                 const std::string& place) {
        for (const auto& c : report["components"])
            if (c["name"] == name && c["place"] == place)
                return &c;
        return nullptr;
    }
};

TEST_F(ClusterNews, MatchesCachedItemsToTheVersionsTheClusterRuns) {
    auto ns = unique("news");
    auto old_node = unique("b-old");
    simulator().seed(Json::array({
        node(unique("a-same"), "v1.28.9+rke2r1", "containerd://1.7.11-k3s2"),
        node(old_node, "v1.27.16", "containerd://1.7.13"),
        workload("Deployment", ns, "cm", "quay.io/jetstack/cert-manager-controller:v1.13.2"),
        workload("StatefulSet", ns, "db", "docker.io/bitnami/postgresql:16.1.0"),
        workload("DaemonSet", ns, "agent", "registry.example.org/observability/agent:latest"),
    }));
    std::atomic<int> helm_calls{0};
    store().update_settings([&](NewsSettings& settings) {
        settings.helm_releases = [&](const kube::ConnectedClient&)
            -> boost::asio::awaitable<Result<std::vector<ReleaseBrief>>> {
            ++helm_calls;
            co_return std::vector<ReleaseBrief>{
                {"cert-manager", "cert-manager", "cert-manager", "v1.13.2", "v1.13.2"}};
        };
    });
    auto id = import_simulator();
    report(true);
    simulator().clear_requests();
    auto news = value("news_cluster", {{"id", id}});
    EXPECT_EQ(helm_calls.load(), 1);
    // One whole list per kind, one after another, and nothing written.
    std::vector<std::string> sent;
    for (const auto& request : simulator().requests())
        sent.push_back(request["method"].get<std::string>() + " " +
                       request["path"].get<std::string>() + " " + request["query"].dump());
    EXPECT_EQ(sent, (std::vector<std::string>{"GET /version {}", "GET /api/v1/nodes {}",
                                              "GET /apis/apps/v1/deployments {}",
                                              "GET /apis/apps/v1/statefulsets {}",
                                              "GET /apis/apps/v1/daemonsets {}"}));

    ASSERT_NE(component(news, "Kubernetes", "API server"), nullptr) << news.dump();
    EXPECT_EQ((*component(news, "Kubernetes", "API server"))["versions"], Json::array({"1.28.9"}));
    EXPECT_NE(component(news, "RKE2", "cluster"), nullptr);
    ASSERT_NE(component(news, "Kubernetes", "node " + old_node), nullptr);
    EXPECT_EQ((*component(news, "containerd", "nodes"))["versions"],
              Json::array({"1.7.11", "1.7.13"}));
    EXPECT_NE(component(news, "cert-manager", "release cert-manager/cert-manager"), nullptr);
    EXPECT_NE(component(news, "jetstack/cert-manager-controller", "workloads"), nullptr);
    EXPECT_NE(component(news, "bitnami/postgresql", "workloads"), nullptr);

    std::vector<std::tuple<std::string, std::string, Json, Json>> records;
    for (const auto& record : news["items"])
        records.emplace_back(record["item"]["title"], record["category"], record["running"],
                             record["available"]);
    using Row = std::tuple<std::string, std::string, Json, Json>;
    EXPECT_EQ(records, (std::vector<Row>{
                           {"Kubernetes v1.28.11", "security", "1.28.9", "1.28.11"},
                           {"Kubernetes v1.28.10", "upgrade", "1.28.9", "1.28.10"},
                           {"v1.14.2", "upgrade", "1.13.2", "1.14.2"},
                           {"CVE-2024-3177: Bypassing mountable secrets policy imposed by the "
                            "ServiceAccount admission plugin",
                            "security", nullptr, nullptr},
                       }))
        << news["items"].dump();
    EXPECT_EQ(news["items"][2]["component"], "cert-manager");
    EXPECT_EQ(news["items"][2]["place"], "release cert-manager/cert-manager");
    EXPECT_EQ(news["items"][0]["item"]["sourceId"], "k8s-releases");
    EXPECT_EQ(news["items"][0]["item"]["read"], false);
}

// The program's own set-up reads the releases from Helm's storage: the newest revision of
// each, and the placeholder of a release whose newest revision does not decode.
TEST_F(ClusterNews, HelmReleasesAreReadFromHelmStorage) {
    namespace helm = velor::helm_test;
    auto ns = unique("helm");
    simulator().seed(Json::array({
        helm::release_secret(
            ns, "shop", 1, helm::helm_payload(helm::release_document(ns, "shop", 1, "superseded"))),
        helm::release_secret(ns, "shop", 2,
                             helm::helm_payload(helm::release_document(ns, "shop", 2, "deployed"))),
        helm::release_secret(ns, "broken", 1, "not a release"),
    }));
    auto id = import_simulator();
    report(true);
    auto news = value("news_cluster", {{"id", id}});
    const Json* web = component(news, "web", "release " + ns + "/shop");
    ASSERT_NE(web, nullptr) << news["components"].dump();
    // The chart and app versions of revision 2; nothing of the superseded revision 1.
    EXPECT_EQ((*web)["versions"], Json::array({"2.0.0", "1.2.2"})) << web->dump();
    // The release that does not decode is its placeholder: seen, with no chart and no version.
    const Json* broken = component(news, "", "release " + ns + "/broken");
    ASSERT_NE(broken, nullptr) << news["components"].dump();
    EXPECT_EQ((*broken)["versions"], Json::array()) << broken->dump();
    EXPECT_EQ((*broken)["keys"], Json::array({"", "broken"})) << broken->dump();
}

TEST_F(ClusterNews, PartsThatCannotBeReadContributeNothing) {
    auto ns = unique("broken");
    simulator().seed(Json::array({workload("DaemonSet", ns, "agent", "example/agent:1.2.3")}));
    for (const char* path : {"/version", "/api/v1/nodes", "/apis/apps/v1/daemonsets"})
        simulator().fault({{"path", path}, {"status", 500}});
    store().update_settings([](NewsSettings& settings) {
        settings.helm_releases = [](const kube::ConnectedClient&)
            -> boost::asio::awaitable<Result<std::vector<ReleaseBrief>>> {
            co_return AppError::make(ErrorCode::forbidden, "no secrets for you");
        };
    });
    auto id = import_simulator();
    auto news = value("news_cluster", {{"id", id}});
    simulator().admin("DELETE", "/faults");
    EXPECT_EQ(component(news, "Kubernetes", "API server"), nullptr) << news.dump();
    EXPECT_EQ(component(news, "example/agent", "workloads"), nullptr);
    EXPECT_TRUE(news["items"].empty());
}

TEST_F(ClusterNews, UnknownClusterIsNotFoundAndAnEmptyCacheGivesNoItems) {
    auto refused = failure("news_cluster", {{"id", "no-such-cluster"}});
    EXPECT_EQ(refused["code"], "not_found");
    EXPECT_EQ(refused["message"], "This cluster no longer exists.");
    auto id = import_simulator();
    auto news = value("news_cluster", {{"id", id}});
    EXPECT_TRUE(news["items"].empty());
    EXPECT_NE(component(news, "Kubernetes", "API server"), nullptr);
    EXPECT_EQ(feeds().requests()["items"].size(), 0u); // the cluster report reads no feed
}

} // namespace
} // namespace velor::news::test
