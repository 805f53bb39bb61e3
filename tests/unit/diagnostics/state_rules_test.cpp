// The event and state rules from small fixtures: pods, nodes, volumes, certificates and jobs,
// including objects whose members are missing or of the wrong type.
#include <gtest/gtest.h>

#include "diagnostics/helpers.hpp"
#include "diagnostics/rules.hpp"
#include "unit/diagnostics/rule_fixtures.hpp"

namespace velor::diagnostics::testing {
namespace {

// Runs the state and event rules on single-object fixtures and checks rule ids, severities, texts
// and facts. The pod table puts one pod through every rule from make_rules in list order. It also
// covers age thresholds to the second, because every timestamp comes from at_offset against the
// snapshot's fixed now. The other tests call one rule each, for probe events, restart history,
// node conditions, volume usage, certificate expiry and failed jobs. The last tests fix the rule
// list, the rule-to-category table and how finding ids are built.
Json status(Json state, Json last = Json::object(), int restarts = 4) {
    return {{"name", "app"},
            {"image", "app:1"},
            {"restartCount", restarts},
            {"state", state},
            {"lastState", last}};
}
Json waiting(const std::string& reason) {
    return {{"waiting", {{"reason", reason}}}};
}
// ago sets finishedAt relative to the fixed instant. The exit code defaults to 137.
Json terminated(const std::string& reason, std::int64_t ago, int code = 137) {
    return {
        {"terminated", {{"reason", reason}, {"exitCode", code}, {"finishedAt", at_offset(ago)}}}};
}

struct PodCase {
    std::string label;
    Json pod;
    std::vector<std::string> rules;    // of every pod rule, in rule order
    std::vector<std::string> severity; // one per finding
};

// Makes gtest print the case label in failure and parameter output instead of a byte dump of the
// struct.
void PrintTo(const PodCase& c, std::ostream* os) {
    *os << c.label;
}

class PodRules : public ::testing::TestWithParam<PodCase> {};

// Each rule sees the whole snapshot, and its findings are appended in the order make_rules gives.
// That is why PodCase::rules follows rule order.
Findings run_pod_rules(const Json& p) {
    auto s = snapshot_at();
    s.pods = objects({p});
    Findings out;
    for (const auto& rule : make_rules()) {
        auto part = rule->check(s);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST_P(PodRules, ReportWhatTheStatusSays) {
    const auto& c = GetParam();
    auto findings = run_pod_rules(c.pod);
    EXPECT_EQ(rules_of(findings), c.rules);
    // Compares severities only up to the shorter of the two lists. A case with an empty severity
    // list therefore checks only which rules fired.
    for (std::size_t i = 0; i < findings.size() && i < c.severity.size(); ++i)
        EXPECT_EQ(severity_name(findings[i].severity), c.severity[i]) << findings[i].id;
}

// age sets creationTimestamp, which the pending rule measures against now. The extra status
// overrides the phase to Pending and adds the given conditions.
Json pending(std::int64_t age, Json conditions, Json statuses = Json::array()) {
    Json p = pod("p", statuses, {{"phase", "Pending"}, {"conditions", conditions}});
    p["metadata"]["creationTimestamp"] = at_offset(age);
    return p;
}
Json unschedulable() {
    return Json::array({{{"type", "PodScheduled"},
                         {"status", "False"},
                         {"reason", "Unschedulable"},
                         {"message", "0/3 nodes"}}});
}

INSTANTIATE_TEST_SUITE_P(
    Table, PodRules,
    ::testing::Values(
        PodCase{"healthy", pod("p", {status({{"running", Json::object()}})}), {}, {}},
        PodCase{"crash_loop_after_oom_is_oomkilled_only",
                pod("p", {status(waiting("CrashLoopBackOff"), terminated("OOMKilled", 200000))}),
                {"oomkilled"},
                {"critical"}},
        PodCase{"crash_loop",
                pod("p", {status(waiting("CrashLoopBackOff"), terminated("Error", 30, 1))}),
                {"crashloop"},
                {"critical"}},
        PodCase{"oom_an_hour_ago_is_critical",
                pod("p", {status({{"running", Json::object()}}, terminated("OOMKilled", 3600))}),
                {"oomkilled"},
                {"critical"}},
        PodCase{"oom_a_second_more_is_a_warning",
                pod("p", {status({{"running", Json::object()}}, terminated("OOMKilled", 3601))}),
                {"oomkilled"},
                {"warning"}},
        PodCase{"oom_over_a_day_is_forgotten",
                pod("p", {status({{"running", Json::object()}}, terminated("OOMKilled", 86401))}),
                {},
                {}},
        PodCase{"image_pull",
                pod("p", {status(waiting("ErrImagePull"))}),
                {"image-pull"},
                {"critical"}},
        PodCase{"unschedulable_59_s", pending(59, unschedulable()), {}, {}},
        PodCase{"unschedulable_60_s", pending(60, unschedulable()), {"pending"}, {"critical"}},
        PodCase{"scheduled_waiting_for_an_image_is_not_stuck",
                pending(700, Json::array(), {status(waiting("ErrImagePull"))}),
                {"image-pull"},
                {}},
        PodCase{"scheduled_creating_for_ten_minutes_is_stuck",
                pending(600, Json::array(), {status(waiting("ContainerCreating"))}),
                {"pending"},
                {"warning"}},
        PodCase{"pending_without_creation_time",
                pod("p", Json::array(), {{"phase", "Pending"}}),
                {},
                {}},
        PodCase{"evicted",
                pod("p", Json::array(), {{"reason", "Evicted"}, {"phase", "Failed"}}),
                {"evicted"},
                {"warning"}},
        PodCase{
            "status_of_the_wrong_type", {{"metadata", meta("p")}, {"status", "Running"}}, {}, {}},
        PodCase{
            "statuses_with_wrong_members",
            pod("p",
                {{{"name", 7}, {"restartCount", "many"}, {"state", {{"waiting", {{"reason", 1}}}}}},
                 status(waiting("CrashLoopBackOff"))}),
            {"crashloop"},
            {"critical"}}));

// The id is rule, pod uid and container name joined by colons. With an empty lastState, the second
// fact reads "unknown", the detail leaves out any exit part, and since stays empty.
TEST(PodRuleTexts, CrashLoopWithoutLastStateHasNoExitPart) {
    auto findings =
        run_pod_rules(pod("p", {status(waiting("CrashLoopBackOff"), Json::object(), 4)}));
    ASSERT_EQ(findings.size(), 1u);
    const auto& f = findings[0];
    EXPECT_EQ(f.id, "crashloop:uid-p:app");
    EXPECT_EQ(f.detail, "Container app keeps crashing: 4 restarts.");
    ASSERT_EQ(f.facts.size(), 2u);
    EXPECT_EQ(f.facts[1].value, "unknown");
    EXPECT_FALSE(f.since);
}

TEST(PodRuleTexts, OomKillNamesTheLimitAsWritten) {
    Json p = pod("p", {status({{"running", Json::object()}}, terminated("OOMKilled", 90))});
    p["spec"]["containers"][0]["resources"] = {{"limits", {{"memory", "512Mi"}}}};
    auto findings = run_pod_rules(p);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].detail,
              "Container app was killed because it used more memory than its limit (512Mi).");
    // The kill 90 seconds ago appears as "1 min ago".
    EXPECT_EQ(findings[0].facts[3].value, "1 min ago");
}

// The message is present but empty. The detail falls back to a fixed sentence, and the Message
// fact keeps the empty text.
TEST(PodRuleTexts, EvictedWithoutMessageSaysSo) {
    auto findings =
        run_pod_rules(pod("p", Json::array(), {{"reason", "Evicted"}, {"message", ""}}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].detail, "The pod was evicted from its node.");
    EXPECT_EQ(findings[0].facts[0].label, "Message");
    EXPECT_EQ(findings[0].facts[0].value, "");
}

// An Unhealthy event for pod p in team, with the involved container given by fieldPath. An empty
// uid leaves the event without a pod identity.
Json unhealthy(const std::string& uid, int count, const std::string& message, std::int64_t ago) {
    return {{"reason", "Unhealthy"},
            {"message", message},
            {"count", count},
            {"lastTimestamp", at_offset(ago)},
            {"involvedObject",
             {{"kind", "Pod"},
              {"name", "p"},
              {"namespace", "team"},
              {"uid", uid},
              {"fieldPath", "spec.containers{app}"}}}};
}

TEST(ProbeRule, CountsTheFailuresOfOnePodAndNamesTheProbe) {
    auto s = snapshot_at();
    // u1's two events add up to a count of 3. The event with no uid produces no finding, so only
    // two findings remain. Their order is not fixed, so the test picks them out by uid.
    s.events = objects({unhealthy("u1", 2, "Liveness probe failed", 100),
                        unhealthy("u1", 1, "Readiness probe failed", 10),
                        unhealthy("u2", 5, "readiness lower case", 10),
                        unhealthy("", 9, "Liveness no uid", 10)});
    auto findings = check_probe(s);
    ASSERT_EQ(findings.size(), 2u);
    auto& u1 = findings[0].object.uid == "u1" ? findings[0] : findings[1];
    auto& u2 = findings[0].object.uid == "u1" ? findings[1] : findings[0];
    EXPECT_EQ(u1.title, "Readiness probe failing"); // the latest event speaks for the group
    EXPECT_EQ(u1.severity, Severity::warning);
    EXPECT_EQ(u1.facts[0].value, "3");
    EXPECT_EQ(u1.container, "app");
    // "readiness" in lower case does not match the probe name, so the title falls back to the
    // generic word "Probe".
    EXPECT_EQ(u2.title, "Probe probe failing");
}

TEST(RestartSpikeRule, CountsTheRiseWithinTheHour) {
    auto s = snapshot_at();
    s.pods = objects({pod("p", {status({{"running", Json::object()}}, Json::object(), 5)})});
    auto history = std::make_shared<RestartHistory>();
    (*history)["uid-p"] = {{now_seconds - 3000, 2}, {now_seconds - 2000, 4}, {now_seconds - 10, 5}};
    s.restart_history = history;
    auto findings = check_restart_spike(s);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].detail, "3 restarts in the last hour.");
    EXPECT_EQ(findings[0].facts[1].value, "5");

    (*history)["uid-p"] = {{now_seconds - 10, 5}};
    EXPECT_TRUE(check_restart_spike(s).empty());
}

// Node n1 with a single condition; its uid defaults to "uid-n1".
Json node(const std::string& type, const std::string& state, const std::string& message = "") {
    return {{"metadata", meta("n1", "")},
            {"status",
             {{"conditions",
               {{{"type", type}, {"status", state}, {"reason", "R"}, {"message", message}}}}}}};
}

TEST(NodeRule, ReportsNotReadyAndPressure) {
    auto s = snapshot_at();
    // Ready Unknown is a critical NotReady finding, and DiskPressure True is a warning.
    // DiskPressure False, Ready True and the node whose status is a number produce nothing.
    s.nodes = objects({node("Ready", "Unknown"),
                       node("DiskPressure", "True"),
                       node("DiskPressure", "False"),
                       node("Ready", "True"),
                       {{"status", 5}}});
    auto findings = check_node(s);
    ASSERT_EQ(findings.size(), 2u);
    // Node finding ids end with the condition type.
    EXPECT_EQ(findings[0].id, "node:uid-n1:Ready");
    EXPECT_EQ(findings[0].title, "NotReady");
    EXPECT_EQ(findings[0].severity, Severity::critical);
    EXPECT_TRUE(findings[0].suggestion.find("kubelet") != std::string::npos);
    EXPECT_EQ(findings[1].detail, "Node n1 reports DiskPressure.");
    EXPECT_EQ(findings[1].severity, Severity::warning);
}

TEST(PvcUsageRule, WarnsFrom85AndAlarmsFrom95Percent) {
    auto s = snapshot_at();
    s.pvcs = objects({{{"metadata", meta("a")}}});
    // Each entry is namespace, name, used and capacity. 17/20 is 85%, a warning. 19/20 is 95%,
    // critical. 8499/10000 falls just under 85% and is skipped. 955/1000 is shown rounded as 96%.
    // Zero capacity is skipped.
    s.pvc_usage = {{"team", "a", 17, 20},
                   {"team", "b", 19, 20},
                   {"team", "c", 8499, 10000},
                   {"team", "d", 955, 1000},
                   {"team", "e", 5, 0}};
    auto findings = check_pvc_usage(s);
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_EQ(findings[0].severity, Severity::warning);
    EXPECT_EQ(findings[0].id, "pvc-usage:uid-a");
    EXPECT_EQ(findings[1].severity, Severity::critical);
    // Only "a" exists as a cached claim, so b has no uid, and its namespace/name key fills the uid
    // field.
    EXPECT_EQ(findings[1].object.uid, "team/b"); // not cached: the key stands in
    EXPECT_EQ(findings[2].title, "Volume 96% full");
}

TEST(CertExpiryRule, CountsWholeDaysLeft) {
    auto s = snapshot_at();
    auto cert = [&](std::int64_t left) {
        return TlsSummary{"team", "c", "u", "CN=x", now_seconds + left};
    };
    // The order is kept from the input. 29 days 23 hours shows as 29 days. Exactly 30 days is not
    // reported. 36 hours past expiry reads as 2 days ago and is critical. 100 seconds left reads
    // as 0 days.
    s.tls_secrets = {cert(29 * 86400 + 23 * 3600), cert(30 * 86400), cert(-36 * 3600), cert(100)};
    auto findings = check_cert_expiry(s);
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_EQ(findings[0].title, "Certificate expires in 29 days");
    EXPECT_EQ(findings[1].detail, "The certificate CN=x expired 2 days ago.");
    EXPECT_EQ(findings[1].severity, Severity::critical);
    EXPECT_EQ(findings[2].title, "Certificate expires in 0 days");
}

// A job with two failed pods and the given condition.
Json failed_job(Json condition) {
    return {{"metadata", meta("j")}, {"status", {{"failed", 2}, {"conditions", {condition}}}}};
}

TEST(JobFailedRule, ReportsFailuresOfTheLastDay) {
    auto s = snapshot_at();
    // A Failed condition exactly 86400 seconds old is still within the last day, and one second
    // older is not. A Failed condition with status False never counts.
    s.jobs = objects(
        {failed_job(
             {{"type", "Failed"}, {"status", "True"}, {"lastTransitionTime", at_offset(86400)}}),
         failed_job(
             {{"type", "Failed"}, {"status", "True"}, {"lastTransitionTime", at_offset(86401)}}),
         failed_job({{"type", "Failed"}, {"status", "False"}})});
    auto findings = check_job_failed(s);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].detail, "The job gave up (Failed).");
    EXPECT_EQ(findings[0].facts[0].value, "Failed");
    EXPECT_EQ(findings[0].facts[1].value, "2");
    // The job's failed count of 2 and the age of exactly one day appear as facts.
    EXPECT_EQ(findings[0].facts[2].value, "1 d ago");
}

TEST(RuleList, RunsTheElevenRulesInTheirOrder) {
    std::vector<std::string> ids;
    for (const auto& rule : make_rules())
        ids.emplace_back(rule->id());
    EXPECT_EQ(ids, (std::vector<std::string>{"crashloop", "oomkilled", "image-pull", "probe",
                                             "pending", "evicted", "node", "pvc-usage",
                                             "cert-expiry", "job-failed", "restart-spike"}));
}

// Only exact ids are mapped. The underscore spellings, "Node", the empty id and may-run-as-root
// all fall back to workloads, while runs-as-root counts as security.
TEST(RuleCategory, FollowsTheFixedTable) {
    EXPECT_EQ(rule_category("image_pull"), Category::pods);
    EXPECT_EQ(rule_category("host_access"), Category::workloads);
    EXPECT_EQ(rule_category("Node"), Category::workloads);
    EXPECT_EQ(rule_category(""), Category::workloads);
    EXPECT_EQ(rule_category("may-run-as-root"), Category::workloads);
    EXPECT_EQ(rule_category("runs-as-root"), Category::security);
    EXPECT_EQ(rule_category("cordoned"), Category::nodes);
    EXPECT_EQ(rule_category("service-no-endpoints"), Category::network);
    EXPECT_EQ(rule_category("pvc_usage"), Category::storage);
}

TEST(FindingBuilder, FallsBackToTheObjectKey) {
    // Without a uid, the id is built from kind, an empty namespace and the name, which explains
    // the double slash. With a uid and a container, it is rule, uid and container.
    ObjectRef ref{"Deployment", std::nullopt, "web", ""};
    EXPECT_EQ(new_finding("no-pdb", Severity::info, ref, std::nullopt, "", "", "", {}).id,
              "no-pdb:Deployment//web");
    ref.uid = "u";
    EXPECT_EQ(new_finding("image-tag", Severity::info, ref, "app", "", "", "", {}).id,
              "image-tag:u:app");
}

} // namespace
} // namespace velor::diagnostics::testing
