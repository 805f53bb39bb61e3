// The news page's commands through velor-cli against the local feed server and the cluster
// simulator: a report with read marks that survive a restart, and a cluster's news matched to
// the versions the simulator runs. The feeds are custom sources at 127.0.0.1 with every built-in
// source switched off; the program trusts the test CA through SSL_CERT_FILE as it trusts the
// system store.
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/app/cli_account.hpp"
#include "support/batch_cli.hpp"
#include "support/feeds.hpp"
#include "support/net_peers.hpp"
#include "support/sim.hpp"

namespace velor::news {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::vector<std::string> builtin_ids{
    "k8s-releases", "k8s-cve",    "rke2",    "rancher", "ingress-nginx", "cert-manager",
    "argo-cd",      "containerd", "coredns", "calico",  "cilium",        "prometheus-charts",
    "grafana",      "loki",       "etcd",    "helm",    "k8s-blog",      "cncf-blog"};

Json source(const std::string& id, const std::string& url, bool general, Json components) {
    return {{"id", id},
            {"name", id},
            {"url", url},
            {"general", general},
            {"components", std::move(components)}};
}

const Json* find_item(const Json& items, const std::string& title) {
    for (const auto& item : items)
        if (item["title"] == title)
            return &item;
    return nullptr;
}

std::string import_cluster(test::BatchCli& run, const std::string& kubeconfig) {
    auto session = Json::parse(
        run.call("kubeconfig_inspect", {{"source", {{"kind", "file"}, {"path", kubeconfig}}}}));
    auto imported = Json::parse(run.call(
        "clusters_import",
        {{"sessionId", session["sessionId"]},
         {"items",
          Json::array({{{"context", "sim"}, {"name", "Sim"}, {"environment", "test"}}})}}));
    EXPECT_TRUE(imported.is_array()) << imported.dump();
    return imported.is_array() ? imported[0]["id"].get<std::string>() : "";
}

std::vector<std::pair<std::string, std::string>> records_of(const Json& news) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& record : news["items"])
        out.emplace_back(record["item"]["title"], record["category"]);
    return out;
}

// Runs in the child: the keyring is up, HOME and the XDG folders are private.
TEST(CliChild, NewsFlow) {
    if (!test::in_keyring_session())
        GTEST_SKIP() << "runs inside CliNews's session";
    ::setenv("SSL_CERT_FILE", test::test_certs().ca_file.c_str(), 1);
    for (const char* proxy :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY"})
        ::unsetenv(proxy);
    auto feeds = test::FeedServer::start();
    feeds.set_routes({{"/k8s/releases.atom", {{"file", "kubernetes-releases.atom"}}},
                      {"/k8s/cve.xml", {{"file", "official-cve-feed.xml"}}},
                      {"/cm/releases.atom", {{"file", "cert-manager-releases.atom"}}},
                      {"/blog.rss", {{"file", "kubernetes-blog.rss"}}},
                      {"/team.json", {{"file", "project-news.json"}}},
                      {"/laughs.xml", {{"file", "billion-laughs.xml"}}}});
    auto sim = test::Simulator::start({{"--version", "1.28.9"}});
    sim.seed(Json::array(
        {{{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata", {{"name", "worker-1"}}},
          {"status",
           {{"nodeInfo",
             {{"kubeletVersion", "v1.28.9"},
              {"containerRuntimeVersion", "containerd://1.7.13"}}}}}},
         {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", "cert-manager"}, {"namespace", "cert-manager"}}},
          {"spec",
           {{"selector", {{"matchLabels", {{"app", "cm"}}}}},
            {"template",
             {{"metadata", {{"labels", {{"app", "cm"}}}}},
              {"spec",
               {{"containers",
                 Json::array(
                     {{{"name", "controller"},
                       {"image", "quay.io/jetstack/cert-manager-controller:v1.13.2"}}})}}}}}}}}}));

    std::string cluster_id;
    std::string marked_id;
    std::string unread_id;
    {
        test::BatchCli run({test::velor_cli_path().string(), "batch"});
        test::create_cli_account(run);
        auto preferences = Json::parse(run.call("preferences_get"));
        preferences["news"] = {
            {"custom",
             Json::array(
                 {source("lab-releases", feeds.url("/k8s/releases.atom"), false, {"kubernetes"}),
                  source("lab-cve", feeds.url("/k8s/cve.xml"), false, {"kubernetes"}),
                  source("lab-cert-manager", feeds.url("/cm/releases.atom"), false,
                         {"cert-manager"}),
                  source("lab-blog", feeds.url("/blog.rss"), true, Json::array()),
                  source("lab-team", feeds.url("/team.json"), true, Json::array()),
                  source("lab-laughs", feeds.url("/laughs.xml"), true, Json::array())})},
            {"disabled", builtin_ids},
            {"intervalMinutes", 60}};
        auto saved = Json::parse(run.call("preferences_set", {{"preferences", preferences}}));
        ASSERT_EQ(saved["news"], preferences["news"]) << saved.dump();

        auto report = Json::parse(run.call("news_report", {{"force", false}}));
        ASSERT_EQ(report["sources"].size(), 24u) << report.dump();
        // The laughs feed is read past its declaration, its entities left as written.
        EXPECT_EQ(report["sources"][23]["error"], nullptr);
        EXPECT_EQ(report["sources"][23]["items"], 1);
        EXPECT_EQ(report["sources"][18]["items"], 5);
        const auto& general = report["general"];
        ASSERT_EQ(general.size(), 7u) << general.dump();
        auto* laughs = find_item(general, "&lol9;");
        ASSERT_TRUE(laughs);
        EXPECT_EQ((*laughs)["summary"], "&xxe;");
        auto* fresh = find_item(general, "Maintenance window for the shared clusters");
        auto* release = find_item(general, "Kubernetes v1.30: Uwubernetes");
        auto* old = find_item(general, "Introducing the Windows Operational Readiness Standard");
        ASSERT_TRUE(fresh && release && old);
        EXPECT_EQ((*fresh)["read"], false);
        EXPECT_EQ((*release)["read"], false);
        EXPECT_EQ((*old)["read"], true); // 30 days old at its first read
        marked_id = (*release)["id"];
        unread_id = (*fresh)["id"];
        EXPECT_EQ(run.call("news_mark_read", {{"ids", {marked_id, "not-an-id"}}}), "null");

        cluster_id = import_cluster(run, sim.kubeconfig());
        auto news = Json::parse(run.call("news_cluster", {{"id", cluster_id}}));
        EXPECT_EQ(records_of(news),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Kubernetes v1.28.11", "security"},
                      {"Kubernetes v1.28.10", "upgrade"},
                      {"v1.14.2", "upgrade"},
                      {"CVE-2024-3177: Bypassing mountable secrets policy imposed by the "
                       "ServiceAccount admission plugin",
                       "security"}}))
            << news.dump();
        ASSERT_EQ(news["items"].size(), 4u);
        EXPECT_EQ(news["items"][2]["component"], "jetstack/cert-manager-controller");
        EXPECT_EQ(news["items"][2]["running"], "1.13.2");
        EXPECT_EQ(news["items"][2]["available"], "1.14.2");
        EXPECT_EQ(news["components"][0], (Json{{"name", "Kubernetes"},
                                               {"keys", {"kubernetes"}},
                                               {"versions", {"1.28.9"}},
                                               {"place", "API server"}}));
    }

    // A new process: nothing is due yet, the cache and the marks come from the files.
    feeds.clear_requests();
    test::BatchCli restarted({test::velor_cli_path().string(), "batch"});
    auto again = Json::parse(restarted.call("news_report", {{"force", false}}));
    ASSERT_TRUE(again.contains("general")) << again.dump();
    EXPECT_EQ(feeds.requests()["items"].size(), 0u);
    for (const auto& item : again["general"]) {
        if (item["id"] == marked_id) {
            EXPECT_EQ(item["read"], true);
        }
        if (item["id"] == unread_id) {
            EXPECT_EQ(item["read"], false);
        }
    }
    EXPECT_EQ(again["general"].size(), 7u);
    auto news = Json::parse(restarted.call("news_cluster", {{"id", cluster_id}}));
    EXPECT_EQ(news["items"].size(), 4u) << news.dump();
    auto cache = fs::path(std::getenv("XDG_DATA_HOME")) / "Velor" / "news" / "cache.json";
    auto marks = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Velor" / "news-read.json";
    EXPECT_TRUE(fs::exists(cache));
    EXPECT_NE(common::read_file(marks, 1 << 20).value_or("").find(marked_id), std::string::npos);
}

TEST(CliNews, ReportAndClusterNewsThroughVelorCli) {
    if (!fs::exists(test::velor_cli_path()))
        GTEST_SKIP() << "velor-cli is not built";
    EXPECT_TRUE(test::run_in_keyring_session("CliChild.NewsFlow"));
}

} // namespace
} // namespace velor::news
