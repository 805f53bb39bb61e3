// Versions read from texts, the running version an item upgrades, topic classes, component
// sightings and the order a source's component names are tried in.
#include <gtest/gtest.h>

#include "news/matching.hpp"

namespace velor::news {
namespace {

// One table row: the text handed to parse_version and the version it must yield, or nullopt when
// the text holds no version.
struct VersionCase {
    std::string text;
    std::optional<Version> expected;
};

class ParseVersion : public ::testing::TestWithParam<VersionCase> {};

// The text is streamed on failure so a failing row names itself among the parameterised cases.
TEST_P(ParseVersion, ReadsTheFirstVersion) {
    EXPECT_EQ(parse_version(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseVersion,
    ::testing::Values(VersionCase{"Kubernetes 1.31.2 released", Version{1, 31, 2, std::nullopt}},
                      VersionCase{"v1.31.0-rc.1", Version{1, 31, 0, "rc.1"}},
                      VersionCase{"Release 1.29", Version{1, 29, 0, std::nullopt}},
                      VersionCase{"1.28.9+rke2r1", Version{1, 28, 9, std::nullopt}},
                      VersionCase{"10.1.2.3", Version{10, 1, 2, std::nullopt}},
                      VersionCase{"1.2.3.4 and 2.0.0", Version{1, 2, 3, std::nullopt}},
                      VersionCase{"abc1.2", Version{1, 2, 0, std::nullopt}},
                      VersionCase{"5.6", Version{5, 6, 0, std::nullopt}},
                      VersionCase{"version 1", std::nullopt}, VersionCase{"1 2 3", std::nullopt},
                      VersionCase{"123456789012345678901.2.3", Version{0, 2, 3, std::nullopt}},
                      VersionCase{"v1.2.3-k3s1", Version{1, 2, 3, "k3s1"}}));

TEST(Versions, NormalizedAndRunningForms) {
    // Normalizing drops the pre-release and fills the patch: "release 1.29-rc.2" becomes "1.29.0".
    // A text with no version gives nullopt.
    EXPECT_EQ(normalize_version("release 1.29-rc.2"), "1.29.0");
    EXPECT_EQ(normalize_version("latest"), std::nullopt);
    // The running form keeps the three numbers and the whole original text, prefix and build
    // suffix included.
    auto running = parse_running_version("v1.28.9+rke2r1");
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, (RunningVersion{1, 28, 9, "v1.28.9+rke2r1"}));
}

TEST(Versions, PreReleaseMarkersAreFoundInAnyCase) {
    // The markers match in any letter case and with trailing numbers or dots.
    for (const char* pre : {"RC1", "Beta", "preview", "alpha.2", "dev", "SNAPSHOT"})
        EXPECT_TRUE(is_prerelease(Version{1, 0, 0, pre})) << pre;
    // Suffixes such as a distribution tag or a hotfix number are not pre-releases.
    for (const char* pre : {"k3s1", "hotfix.2"})
        EXPECT_FALSE(is_prerelease(Version{1, 0, 0, pre})) << pre;
    EXPECT_FALSE(is_prerelease(Version{1, 0, 0, std::nullopt}));
}

// Dereferences without a check, so it is only called with texts the tests know parse.
RunningVersion running(std::string text) {
    return *parse_running_version(text);
}

TEST(MatchRunningVersion, FirstOfTheSameMajorElseGreatestOfThePreviousMajor) {
    std::vector<RunningVersion> two{running("1.28.1"), running("1.28.4")};
    EXPECT_EQ(match_running_version(Version{1, 28, 3, {}}, two), running("1.28.1"));
    std::vector<RunningVersion> older{running("1.27.3"), running("1.27.9")};
    EXPECT_EQ(match_running_version(Version{2, 0, 0, {}}, older), running("1.27.9"));
    std::vector<RunningVersion> far{running("1.26.0")};
    EXPECT_EQ(match_running_version(Version{3, 0, 0, {}}, far), std::nullopt);
    std::vector<RunningVersion> same{running("1.28.3")};
    EXPECT_EQ(match_running_version(Version{1, 28, 3, {}}, same), std::nullopt);
    EXPECT_EQ(match_running_version(Version{1, 27, 15, {}}, same), std::nullopt);
}

TEST(RunningVersionOrder, NumbersThenText) {
    // Numbers compare as numbers, so 2 sorts before 10. With equal numbers the text decides: a
    // longer text sorts after, and "v1.2.3" is not less than "1.2.3".
    EXPECT_LT(running("1.2.3"), running("1.10.0"));
    EXPECT_LT(running("1.2.3"), running("1.2.3-x"));
    EXPECT_FALSE(running("v1.2.3") < running("1.2.3"));
}

TEST(ClassifyTopic, SecurityWinsOverFeatureAndCaseIsIgnored) {
    // A security word wins even when a feature word is also present in the title.
    EXPECT_EQ(classify_topic("Security release 1.2.3 introduces a new feature", ""),
              NewsCategory::security);
    EXPECT_EQ(classify_topic("Announcing beta support", ""), NewsCategory::feature);
    EXPECT_EQ(classify_topic("Release notes", ""), NewsCategory::news);
    EXPECT_EQ(classify_topic("ANNOUNCEMENT", ""), NewsCategory::feature);
    // A security word inside a longer word still counts here, while "securityContext" below does
    // not.
    EXPECT_EQ(classify_topic("invulnerable", ""), NewsCategory::security);
    // The second argument, the summary, is searched too.
    EXPECT_EQ(classify_topic("Release 1.2", "fixes CVE-2024-1234"), NewsCategory::security);
    EXPECT_EQ(classify_topic("Now GA", ""), NewsCategory::feature);
    // "GA" counts only as its own word, so "GAP" leaves the item as plain news.
    EXPECT_EQ(classify_topic("GAP analysis", ""), NewsCategory::news);
    EXPECT_EQ(classify_topic("securityContext defaults", ""), NewsCategory::news);
}

// A sighting is merged when name and place (the fourth field) match. Its new versions are appended
// once each in first-seen order. The keys stay those of the first sighting, and a different place
// opens a new entry.
TEST(MergeComponent, SameNameAndPlaceMergeVersions) {
    std::vector<NewsComponent> list;
    merge_component(list, {"Kubernetes", {"kubernetes"}, {"1.29.3"}, "API server"});
    merge_component(list, {"Kubernetes", {"other"}, {"1.29.3"}, "API server"});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].versions, (std::vector<std::string>{"1.29.3"}));
    EXPECT_EQ(list[0].keys, (std::vector<std::string>{"kubernetes"}));
    merge_component(list, {"Kubernetes", {"kubernetes"}, {"1.29.4"}, "API server"});
    EXPECT_EQ(list[0].versions, (std::vector<std::string>{"1.29.3", "1.29.4"}));
    merge_component(list, {"Kubernetes", {"kubernetes"}, {"1.29.3"}, "node a"});
    EXPECT_EQ(list.size(), 2u);
}

// The result is sorted longest first, so "ingress-nginx" is tried before "nginx" or "ingress",
// which it contains.
TEST(ComponentsLongestFirst, StableByLength) {
    EXPECT_EQ(components_longest_first({"nginx", "ingress-nginx", "ingress"}),
              (std::vector<std::string>{"ingress-nginx", "ingress", "nginx"}));
    EXPECT_EQ(components_longest_first({"argo-cd", "argocd"}),
              (std::vector<std::string>{"argo-cd", "argocd"}));
}

} // namespace
} // namespace velor::news
