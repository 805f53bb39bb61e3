// The health report against worked examples: weights, factors, rounding, grades, exclusions,
// acceptances, groups and namespace order; and the order of findings in a state.
#include <gtest/gtest.h>

#include "diagnostics/helpers.hpp"
#include "diagnostics/rebuild.hpp"
#include "diagnostics/scoring.hpp"
#include "unit/diagnostics/rule_fixtures.hpp"

namespace velor::diagnostics::testing {
namespace {

// Checks the health report against hand-worked inputs. Report collects findings, a snapshot at the
// fixed instant, workloads, exclusion patterns, acceptances and unchecked categories, and turns
// them into one build_health_report call for a given day. Each test sets only the parts it needs
// and then reads category scores, the overall score and grade, finding groups and the namespace
// ranking. The last tests cover order_findings, which sorts and removes duplicates, and the grade
// bounds.
Finding finding(const std::string& rule, Severity severity, ObjectRef object,
                const std::string& title = "T") {
    return new_finding(rule, severity, object, std::nullopt, title, "d", "s", {});
}

struct Report {
    Findings findings;
    EngineSnapshot snapshot = snapshot_at();
    WorkloadSnapshot workloads;
    std::vector<std::string> excluded;
    std::vector<health::Acceptance> acceptances;
    CategorySet unchecked;

    // today is compared with each acceptance's until date. A build dated the same day as until
    // still applies the acceptance, and one dated a day later does not.
    HealthReport build(std::string today = "2025-06-01") {
        return build_health_report(
            {findings, snapshot, workloads, excluded, acceptances, today, unchecked, {}});
    }
};

// Categories are stored in a fixed array indexed by the enum value, and the first test checks that
// it has six entries.
const CategoryScore& category(const HealthReport& r, Category c) {
    return r.categories[static_cast<std::size_t>(c)];
}

// With no objects, no category has a score, and the overall result falls back to 100 with no
// groups and no namespaces.
TEST(Scoring, NothingToScoreIsAPerfectA) {
    auto r = Report{}.build();
    EXPECT_EQ(r.score, 100);
    EXPECT_EQ(r.grade, "A");
    ASSERT_EQ(r.categories.size(), 6u);
    for (const auto& c : r.categories) {
        EXPECT_EQ(c.objects, 0u);
        EXPECT_FALSE(c.score);
    }
    EXPECT_TRUE(r.groups.empty());
    EXPECT_TRUE(r.namespaces.empty());
}

// Only the security and workloads categories get scores. Security is 0 because its one object is
// critical. Workloads is 100 because the same deployment, counted as a workload, has no
// workload-rule finding. Pods have no objects and therefore no score. Those two category scores
// weigh out to 71.
TEST(Scoring, OnePrivilegedDeploymentScores71) {
    Report in;
    in.workloads.deployments = objects({{{"metadata", meta("web")}}});
    in.findings = {
        finding("privileged", Severity::critical, {"Deployment", "team", "web", "uid-web"})};
    auto r = in.build();
    EXPECT_EQ(category(r, Category::security).score, 0);
    EXPECT_EQ(category(r, Category::security).critical, 1u);
    EXPECT_EQ(category(r, Category::workloads).score, 100);
    EXPECT_FALSE(category(r, Category::pods).score);
    EXPECT_EQ(r.score, 71);
    EXPECT_EQ(r.grade, "C");
    ASSERT_EQ(r.namespaces.size(), 1u);
    EXPECT_EQ(r.namespaces[0].score, 50);
}

// Security is marked unchecked, so it drops out of the weighing and its score stays empty, while
// workloads and nodes remain.
TEST(Scoring, HalvesRoundAwayFromZeroInTheWeighing) {
    Report in;
    in.workloads.deployments = objects({{{"metadata", meta("web")}}});
    in.snapshot.nodes = objects({{{"metadata", meta("n1", "")}}});
    in.findings = {finding("node", Severity::critical, {"Node", std::nullopt, "n1", "uid-n1"})};
    in.unchecked.set(static_cast<std::size_t>(Category::security));
    auto r = in.build();
    // 62.5 rounds to 63, not 62, so halves round up at this point.
    EXPECT_EQ(r.score, 63); // (100 x 25 + 0 x 15) / 40 = 62.5
    EXPECT_EQ(r.grade, "D");
    EXPECT_TRUE(category(r, Category::security).unchecked);
    EXPECT_FALSE(category(r, Category::security).score);
}

// The pod needs an owner reference to be counted among the pods category's objects. Its warning
// and its critical finding together make one critical object and no warnings.
TEST(Scoring, AnObjectCountsOnceAtItsWorstSeverity) {
    Report in;
    in.snapshot.pods = objects({{{"metadata",
                                  {{"name", "p"},
                                   {"namespace", "team"},
                                   {"ownerReferences", {{{"kind", "ReplicaSet"}}}}}}}});
    ObjectRef pod{"Pod", "team", "p", "u"};
    in.findings = {finding("probe", Severity::warning, pod),
                   finding("crashloop", Severity::critical, pod)};
    auto r = in.build();
    EXPECT_EQ(category(r, Category::pods).critical, 1u);
    EXPECT_EQ(category(r, Category::pods).warnings, 0u);
    EXPECT_EQ(category(r, Category::pods).score, 0);
}

// The pattern "cattle-*" hides the finding in cattle-system. The namespace-wide crashloop
// acceptance covers q and r, which makes 2 accepted. Listing the same acceptance twice does not
// count a finding twice. That leaves only q's image-pull as a group.
TEST(Scoring, ExclusionsAndAcceptancesHideFindings) {
    Report in;
    in.excluded = {"cattle-*"};
    in.snapshot.nodes = objects({{{"metadata", meta("n1", "")}}});
    in.findings = {finding("crashloop", Severity::critical, {"Pod", "cattle-system", "p", "u1"}),
                   finding("crashloop", Severity::critical, {"Pod", "team", "q", "u2"}),
                   finding("crashloop", Severity::critical, {"Pod", "team", "r", "u3"}),
                   finding("image-pull", Severity::critical, {"Pod", "team", "q", "u2"})};
    health::Acceptance today;
    today.rule = "crashloop";
    today.scope.kind = health::AcceptScope::Kind::namespace_;
    today.scope.namespace_ = "team";
    today.until = "2025-06-01";
    in.acceptances = {today, today}; // two that cover: each finding counts once
    auto r = in.build();
    EXPECT_EQ(r.accepted, 2u);
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_EQ(r.groups[0].rule, "image-pull");
    // Patterns only match namespaces, so the node, which has none, keeps its score.
    EXPECT_EQ(category(r, Category::nodes).score, 100); // a lone * would not touch nodes either

    // A day after the until date, both crashloop findings come back and join image-pull, giving 2
    // groups.
    auto next_day = in.build("2025-06-02");
    EXPECT_EQ(next_day.accepted, 0u);
    EXPECT_EQ(next_day.groups.size(), 2u);
    EXPECT_TRUE(namespace_excluded("anything", {"*"}));
    // "a*b" does not match "ab", so the star cannot match an empty stretch between the two letters
    // here.
    EXPECT_FALSE(namespace_excluded("ab", {"a*b"}));
}

// Groups are grouped by rule and put in order by severity before size. Three critical findings
// come first, then one critical, then five warnings.
TEST(Scoring, GroupsAndNamespacesInTheirOrder) {
    Report in;
    auto pod = [](const std::string& ns, const std::string& name) {
        return ObjectRef{"Pod", ns, name, ns + name};
    };
    for (int i = 0; i < 5; ++i)
        in.findings.push_back(
            finding("probe", Severity::warning, pod("a", "w" + std::to_string(i)), "Warn"));
    in.findings.push_back(finding("crashloop", Severity::critical, pod("a", "c1"), "One"));
    for (int i = 0; i < 3; ++i)
        in.findings.push_back(
            finding("image-pull", Severity::critical, pod("a", "i" + std::to_string(i)), "Three"));
    auto r = in.build();
    ASSERT_EQ(r.groups.size(), 3u);
    EXPECT_EQ(r.groups[0].title, "Three");
    EXPECT_EQ(r.groups[1].title, "One");
    EXPECT_EQ(r.groups[2].title, "Warn");

    Report ns;
    std::vector<Json> pods;
    // Every pod gets an owner reference so that it counts as an object, and the first `critical`
    // pods of each namespace each get a crashloop finding.
    auto add = [&](const std::string& n, int healthy, int critical) {
        for (int i = 0; i < healthy + critical; ++i) {
            std::string name = n + std::to_string(i);
            pods.push_back(
                {{"metadata",
                  {{"name", name}, {"namespace", n}, {"ownerReferences", {{{"kind", "X"}}}}}}});
            if (i < critical)
                ns.findings.push_back(finding("crashloop", Severity::critical, pod(n, name)));
        }
    };
    // The score is the share of pods without a critical finding: 8 of 10 gives 80, 3 of 5 gives 60
    // and 6 of 10 gives 60.
    add("a", 8, 2); // 80
    add("c", 3, 2); // 60
    add("b", 6, 4); // 60, more critical
    ns.snapshot.pods = objects(pods);
    auto order = ns.build().namespaces;
    ASSERT_EQ(order.size(), 3u);
    // Lower scores come first. b and c tie at 60, and b goes first because it has 4 critical pods
    // to c's 2.
    EXPECT_EQ(order[0].namespace_, "b");
    EXPECT_EQ(order[1].namespace_, "c");
    EXPECT_EQ(order[2].namespace_, "a");
    EXPECT_EQ(order[0].score, 60);
}

TEST(FindingOrder, SeverityThenNamespaceThenNameThenRule) {
    // The first and last findings have the same id, because they share rule, object and uid.
    Findings f = {finding("a", Severity::critical, {"Pod", "b", "x", "1"}),
                  finding("a", Severity::critical, {"Node", std::nullopt, "z", "2"}),
                  finding("a", Severity::warning, {"Pod", "a", "x", "3"}),
                  finding("a", Severity::critical, {"Pod", "b", "x", "1"})};
    order_findings(f);
    ASSERT_EQ(f.size(), 3u); // the repeated id goes
    // Within the critical findings, the node has no namespace and sorts before namespace "b". The
    // warning comes last.
    EXPECT_FALSE(f[0].object.namespace_);
    EXPECT_EQ(*f[1].object.namespace_, "b");
    EXPECT_EQ(f[2].severity, Severity::warning);
}

// The bounds pinned here are 90 for A and 89 for B, then 70 for C, 60 for D and 50 for E; 49 is an
// F.
TEST(Grades, FollowTheBounds) {
    EXPECT_EQ(grade_of(90), "A");
    EXPECT_EQ(grade_of(89), "B");
    EXPECT_EQ(grade_of(70), "C");
    EXPECT_EQ(grade_of(60), "D");
    EXPECT_EQ(grade_of(50), "E");
    EXPECT_EQ(grade_of(49), "F");
}

} // namespace
} // namespace velor::diagnostics::testing
