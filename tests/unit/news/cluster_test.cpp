// The components found in a cluster and the cluster news records made from cached items.
#include <gtest/gtest.h>

#include "common/rfc3339.hpp"
#include "news/cluster.hpp"

namespace velor::news {
namespace {

using Json = nlohmann::json;

TEST(ClusterComponents, ApiServerRke2AndKubeletsThatDiffer) {
    auto list = cluster_components("v1.28.9+rke2r1",
                                   {{"same", "v1.28.9", ""}, {"old", "v1.27.16", ""}}, {}, {});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (NewsComponent{"Kubernetes", {"kubernetes"}, {"1.28.9"}, "API server"}));
    EXPECT_EQ(list[1], (NewsComponent{"RKE2", {"rke2"}, {"1.28.9"}, "cluster"}));
    EXPECT_EQ(list[2], (NewsComponent{"Kubernetes", {"kubernetes"}, {"1.27.16"}, "node old"}));
    EXPECT_EQ(cluster_components("v1.28.9+RKE2", {}, {}, {}).size(), 1u);
    // Without a version every readable kubelet is a node component.
    auto unread = cluster_components("", {{"a", "v1.28.9", ""}}, {}, {});
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].place, "node a");
}

TEST(ClusterComponents, ContainerRuntimesMergeIntoOneComponent) {
    auto list = cluster_components("",
                                   {{"a", "", "containerd://1.7.11-k3s2"},
                                    {"b", "", "containerd://1.7.11-k3s2"},
                                    {"c", "", "containerd://1.7.13"},
                                    {"d", "", "Docker://24.0.7"},
                                    {"e", "", "cri-o 1.2.3"}},
                                   {}, {});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0],
              (NewsComponent{"containerd", {"containerd"}, {"1.7.11", "1.7.13"}, "nodes"}));
    EXPECT_EQ(list[1], (NewsComponent{"Docker", {"docker"}, {"24.0.7"}, "nodes"}));
}

TEST(ClusterComponents, HelmReleasesKeepBothVersionsEvenWhenEqual) {
    auto list =
        cluster_components("", {},
                           {{"cert-manager", "cert-manager", "cert-manager", "v1.13.2", "v1.13.2"},
                            {"mon", "stack", "kube-prometheus-stack", "55.0.0", "latest"}},
                           {});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (NewsComponent{"cert-manager",
                                      {"cert-manager", "cert-manager"},
                                      {"1.13.2", "1.13.2"},
                                      "release cert-manager/cert-manager"}));
    EXPECT_EQ(list[1].versions, (std::vector<std::string>{"55.0.0"}));
    EXPECT_EQ(list[1].place, "release mon/stack");
}

TEST(ClusterComponents, ImagesGiveComponentsByTheirPathAfterTheRegistry) {
    std::set<std::string> images{"nginx:1.25.3",
                                 "repo/app:latest",
                                 "registry:5000/team/app",
                                 "repo/app@sha256:0123456789abcdef0123456789abcdef",
                                 "mirror/library/nginx:1.25.3",
                                 "grafana/grafana:10.2.0",
                                 "mirror/ingress-nginx/controller:v1.9.4",
                                 "mirror/ingress-nginx/controller:v1.9.5",
                                 "a/x/x:1.0"};
    auto list = cluster_components("", {}, {}, images);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (NewsComponent{"x", {"x", "x"}, {"1.0.0"}, "workloads"}));
    EXPECT_EQ(list[1], (NewsComponent{"grafana", {"grafana"}, {"10.2.0"}, "workloads"}));
    EXPECT_EQ(list[2], (NewsComponent{"ingress-nginx/controller",
                                      {"ingress-nginx", "controller"},
                                      {"1.9.4", "1.9.5"},
                                      "workloads"}));
    EXPECT_EQ(list[3],
              (NewsComponent{"library/nginx", {"library", "nginx"}, {"1.25.3"}, "workloads"}));
}

TEST(PodTemplateImages, ContainersThenInitContainers) {
    std::set<std::string> images;
    pod_template_images(Json::parse(R"({"spec":{"template":{"spec":{
        "containers":[{"image":"a/b:1.0"},{"name":"no-image"}],
        "initContainers":[{"image":"c/d:2.0"}]}}}})"),
                        images);
    pod_template_images(Json::parse(R"({"spec":{}})"), images);
    pod_template_images(Json::parse(R"({"metadata":{}})"), images);
    EXPECT_EQ(images, (std::set<std::string>{"a/b:1.0", "c/d:2.0"}));
}

constexpr std::uint64_t now = 1'717'243'200; // 2024-06-01T12:00:00Z

// Subtracts whole days of 86400 seconds from `now` and formats the result as RFC 3339 with no
// fraction and an offset suffix; `days_ago(1)` is one day before `now`.
std::string days_ago(int days) {
    return *common::format_rfc3339({static_cast<std::int64_t>(now) - days * 86400, 0},
                                   common::FractionDigits::none, common::UtcSuffix::offset);
}

// The id comes from `news_item_id("src", title)`, so equal titles give equal ids. The age defaults
// to one day, and `nullopt` leaves `published` unset to build undated items.
StoredItem item(std::string title, std::optional<int> age = 1, std::string summary = "") {
    StoredItem stored;
    stored.id = news_item_id("src", title);
    stored.title = std::move(title);
    stored.summary = std::move(summary);
    if (age)
        stored.published = days_ago(*age);
    return stored;
}

// Builds an enabled, non-general source by default; the name and URL are derived from the id, and
// `components` are the keys used to match cluster components.
ListedSource source(std::string id, std::vector<std::string> components, bool general = false,
                    bool enabled = true) {
    return {{id, id + " name", "https://x.example.org/" + id, general, std::move(components)},
            false,
            enabled};
}

// Holds two Kubernetes components at different versions, so an item can be compared against more
// than one running version. The argocd-server and cert-manager components have keys that differ
// from their sources' keys, so they exercise prefix matching.
class ClusterRecords : public ::testing::Test {
protected:
    std::vector<NewsComponent> components_{
        {"Kubernetes", {"kubernetes"}, {"1.28.9"}, "API server"},
        {"Kubernetes", {"kubernetes"}, {"1.27.16"}, "node old"},
        {"argocd-server", {"argocd-server"}, {"2.9.1"}, "workloads"},
        {"cert-manager", {"cert-manager-controller"}, {"1.28.3"}, "workloads"}};
    std::vector<ListedSource> sources_{source("k8s", {"kubernetes"}),
                                       source("argo", {"argo-cd", "argocd"}),
                                       source("cm", {"cert-manager"})};
    NewsContent content_;

    // Replaces the cached items of one source only, then builds records over every source with the
    // fixed `now`. Entries put in the cache by earlier calls stay unless the test clears them.
    std::vector<ClusterNewsRecord> records(const std::string& id, std::vector<StoredItem> items) {
        content_.cache[id].items = std::move(items);
        return cluster_news_records(sources_, content_, components_, now);
    }
    std::vector<std::string> titles(const std::vector<ClusterNewsRecord>& list) {
        std::vector<std::string> out;
        for (const auto& r : list)
            out.push_back(r.item["title"].get<std::string>());
        return out;
    }
};

TEST_F(ClusterRecords, UpgradesOfTheRunningVersionAndNothingForOlderOrPreReleases) {
    auto list = records("k8s", {item("Kubernetes v1.28.10"), item("Kubernetes v1.28.9"),
                                item("Kubernetes v1.27.15"), item("Kubernetes v1.29.0-rc.1"),
                                item("Kubernetes 1.29 is coming", 2), item("Release notes", 3)});
    ASSERT_EQ(titles(list),
              (std::vector<std::string>{"Kubernetes v1.28.10", "Kubernetes 1.29 is coming",
                                        "Release notes"}));
    EXPECT_EQ(category_name(list[0].category), "upgrade");
    EXPECT_EQ(list[0].component, "Kubernetes");
    EXPECT_EQ(list[0].place, "API server"); // the first component with the key
    EXPECT_EQ(list[0].running, "1.28.9");
    EXPECT_EQ(list[0].available, "1.28.10");
    EXPECT_EQ(list[1].available, "1.29.0");
    EXPECT_EQ(list[2].running, std::nullopt);
    EXPECT_EQ(category_name(list[2].category), "news");
}

TEST_F(ClusterRecords, SecurityWordingKeepsTheSecurityClass) {
    // Security wording in the summary turns what would be an upgrade into a security record, and
    // the running version is still filled in.
    auto list = records("k8s", {item("Kubernetes v1.28.10", 1, "Fixes CVE-2024-3177.")});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(category_name(list[0].category), "security");
    EXPECT_EQ(list[0].running, "1.28.9");
}

TEST_F(ClusterRecords, CandidateNamesComeFromTheTitleLongestFirstAndKeysMatchByPrefix) {
    // The title word "argocd" matches the source key "argocd", which is a prefix of the component
    // key "argocd-server". "Argo CD 2.9.3 released" matches no component, and its versioned item
    // is dropped rather than kept as news.
    auto argo = records("argo", {item("Argo CD 2.9.3 released"), item("argocd v2.9.3")});
    EXPECT_EQ(titles(argo), (std::vector<std::string>{"argocd v2.9.3"}));
    EXPECT_EQ(argo[0].component, "argocd-server");
    // Clears the argo items so they do not show up in the cert-manager results.
    content_.cache.clear();
    // The title carries no name, so the source key "cert-manager" is used; it is a prefix of
    // "cert-manager-controller", and 1.28.5 is above the running 1.28.3.
    auto cm = records("cm", {item("v1.28.5")});
    ASSERT_EQ(cm.size(), 1u);
    EXPECT_EQ(cm[0].component, "cert-manager");
}

TEST_F(ClusterRecords, OneRecordPerDuplicateKeyWithTheGreatestVersion) {
    // With 1.28.3 running, 1.28.5 and 1.28.7 collapse to 1.28.7, and 1.29.2 and 1.30.1 collapse to
    // 1.30.1. The two results are ordered newest first: 1.30.1 at 1 day, then 1.28.7 at 3 days.
    components_ = {{"cert-manager", {"cert-manager"}, {"1.28.3"}, "workloads"}};
    auto list = records(
        "cm", {item("v1.28.5", 4), item("v1.28.7", 3), item("v1.29.2", 2), item("v1.30.1", 1)});
    EXPECT_EQ(titles(list), (std::vector<std::string>{"v1.30.1", "v1.28.7"}));
}

TEST_F(ClusterRecords, AgeLimitsByCategory) {
    // Upgrades and plain news are kept up to 365 days and dropped at 366. Security items are kept
    // up to 180 days and dropped at 181. The undated item is kept and placed after every dated
    // one.
    auto list = records("k8s", {item("Kubernetes v1.28.10", 366), item("Kubernetes v1.28.11", 365),
                                item("Security notice", 181), item("Security advisory", 180),
                                item("Release notes", 365), item("Old notes", 366),
                                item("Undated notes", std::nullopt)});
    EXPECT_EQ(titles(list), (std::vector<std::string>{"Security advisory", "Release notes",
                                                      "Kubernetes v1.28.11", "Undated notes"}));
}

TEST_F(ClusterRecords, GeneralDisabledAndUncachedSourcesGiveNothing) {
    // A general source gives no cluster records even though its cached item matches, and a
    // disabled source gives none despite its cache entry. The argo and cm sources are no longer
    // listed.
    sources_ = {source("k8s", {"kubernetes"}, true), source("off", {"kubernetes"}, false, false)};
    content_.cache["off"].items = {item("Kubernetes v1.28.10")};
    EXPECT_TRUE(records("k8s", {item("Kubernetes v1.28.10")}).empty());
}

TEST_F(ClusterRecords, AtMost150NewestFirst) {
    std::vector<StoredItem> many;
    // Odd indexes are dated `i` days ago and even ones are undated. The 80 dated items come first,
    // newest first: 1 at index 0 and 159 at index 79. Undated items follow in input order from 0,
    // and the cap of 150 keeps 70 of them.
    for (int i = 0; i < 160; ++i)
        many.push_back(item("Release notes " + std::to_string(i),
                            i % 2 ? std::optional<int>(i) : std::nullopt));
    auto list = records("k8s", many);
    ASSERT_EQ(list.size(), 150u);
    EXPECT_EQ(list.front().item["title"], "Release notes 1");
    EXPECT_EQ(list[79].item["title"], "Release notes 159");
    EXPECT_EQ(list[80].item["title"], "Release notes 0");
}

} // namespace
} // namespace velor::news
