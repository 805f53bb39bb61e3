// The source list: the built-in table, the disabled ids and the user's own sources.
#include <gtest/gtest.h>

#include "news/sources.hpp"

namespace velor::news {
namespace {

// Only the id and the general flag vary, and the https address is fixed.
NewsSource custom(std::string id, bool general) {
    return {std::move(id), "Mine", "https://feeds.example.org/x", general, {}};
}

TEST(NewsSources, BuiltInTableInOrderAllEnabled) {
    auto list = builtin_news_sources({});
    ASSERT_EQ(list.size(), 18u);
    EXPECT_EQ(list.front().source.id, "k8s-releases");
    EXPECT_EQ(list.front().source.url, "https://github.com/kubernetes/kubernetes/releases.atom");
    EXPECT_EQ(list[1].source.url,
              "https://kubernetes.io/docs/reference/issues-security/official-cve-feed/feed.xml");
    // The seventh built-in lists both spellings of its component name.
    EXPECT_EQ(list[6].source.components, (std::vector<std::string>{"argo-cd", "argocd"}));
    EXPECT_EQ(list[15].source.id, "helm");
    EXPECT_TRUE(list[15].source.general);
    EXPECT_EQ(list.back().source.url, "https://www.cncf.io/feed/");
    // Every built-in is listed as built in, enabled and using an https address.
    for (const auto& listed : list) {
        EXPECT_TRUE(listed.built_in && listed.enabled) << listed.source.id;
        EXPECT_TRUE(listed.source.url.starts_with("https://")) << listed.source.id;
    }
}

TEST(NewsSources, DisabledIdsAreExactAndNeverApplyToCustomSources) {
    preferences::NewsPreferences prefs;
    prefs.disabled = {"k8s-blog", "K8S-CVE", "no-such-source", "mine"};
    prefs.custom = {custom("mine", false), custom("other", true)};
    // Each site replaces the host of the built-ins assigned to it. The releases feed uses the
    // first site and the blog the second.
    auto list = builtin_news_sources(prefs, {"https://a.test", "https://b.test", "https://c.test"});
    ASSERT_EQ(list.size(), 20u);
    EXPECT_FALSE(list[16].enabled); // k8s-blog
    // Disabled ids match exactly, so "K8S-CVE" leaves k8s-cve enabled.
    EXPECT_TRUE(list[1].enabled);   // k8s-cve: case differs
    EXPECT_EQ(list[16].source.url, "https://b.test/feed.xml");
    EXPECT_EQ(list[0].source.url, "https://a.test/kubernetes/kubernetes/releases.atom");
    // Custom sources follow the eighteen built-ins in their given order. A disabled id naming a
    // custom source has no effect on it.
    EXPECT_EQ(list[18].source.id, "mine");
    EXPECT_TRUE(list[18].enabled);
    EXPECT_FALSE(list[18].built_in);
    EXPECT_EQ(list[19].source.id, "other");
}

TEST(NewsSources, CustomSourceWithABuiltInIdIsLeftOut) {
    preferences::NewsPreferences prefs;
    prefs.custom = {custom("k8s-blog", true), custom("mine", true)};
    auto list = builtin_news_sources(prefs);
    // The custom source reusing "k8s-blog" is dropped, so the built-in entry keeps its own name.
    ASSERT_EQ(list.size(), 19u);
    EXPECT_EQ(list[16].source.name, "Kubernetes blog");
    EXPECT_EQ(list[18].source.id, "mine");
    EXPECT_TRUE(is_builtin_source_id("cncf-blog"));
    // The id check is case-sensitive.
    EXPECT_FALSE(is_builtin_source_id("CNCF-blog"));
}

} // namespace
} // namespace velor::news
