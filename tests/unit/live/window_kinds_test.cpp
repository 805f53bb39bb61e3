/*
 * Tests the pod and event row kinds used by windowed lists. It covers how a pod's status text and
 * facts are derived from its JSON, and how problem counts, columns and filter chips read a row
 * together with the context lookups. It also covers event facts, the hour and day chips, and the
 * row cap. Small helpers build container statuses and Pending pods with init containers, so each
 * case differs only in the fields under test. Every input is wrapped in common::CompactJson and
 * its root is passed in.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/window/events.hpp"
#include "kube/window/pods.hpp"

namespace velor::kube::window {
namespace {

using nlohmann::json;

// Builds one container status named c. extra is merged over it with update, so it can rename the
// container or add fields such as started.
json container_status(json state, bool ready = false, json extra = json::object()) {
    json status = {{"name", "c"}, {"state", std::move(state)}, {"ready", ready}};
    status.update(extra);
    return status;
}

// An exit code with no reason, so a status text falls back to ExitCode:N.
json terminated(int code) {
    return {{"terminated", {{"exitCode", code}}}};
}
json running() {
    return {{"running", {{"startedAt", "2024-01-01T00:00:00Z"}}}};
}
json waiting(const char* reason) {
    return {{"waiting", {{"reason", reason}}}};
}

// A Pending pod with the given init statuses. spec_init lists the init containers in the spec,
// which the sidecar cases need in order to mark one with restartPolicy Always.
json pod_with_init(json init_statuses, json spec_init = json::array()) {
    return {{"spec", {{"initContainers", spec_init}, {"containers", json::array()}}},
            {"status", {{"phase", "Pending"}, {"initContainerStatuses", init_statuses}}}};
}

// The cases show this precedence: a non-null deletionTimestamp first, then status.reason over
// phase even when the reason is empty, then the init containers, then the first main container
// that has a problem.
TEST(PodStatusText, Table) {
    // side has restartPolicy Always. Once started it counts as done and does not stop the scan, so
    // with main still running the text is Init:1/2, while an unstarted side gives Init:0/2.
    json sidecar_spec =
        json::array({{{"name", "side"}, {"restartPolicy", "Always"}}, {{"name", "main"}}});
    struct Case {
        const char* name;
        json pod;
        const char* expected;
    };
    // Init:1/3 is traced like this: the first init container exited 0 and counts as done, the
    // second is running and stops the scan, so 1 of 3 are done. A failed init container shows its
    // reason, else ExitCode:N, else ExitCode:?. Among main containers the front one wins, but
    // Completed yields to a ready running container and not to one that is not ready.
    const Case cases[] = {
        {"deletion wins over running containers",
         {{"metadata", {{"deletionTimestamp", "2024-01-01T00:00:00Z"}}},
          {"status",
           {{"phase", "Running"}, {"containerStatuses", {container_status(running(), true)}}}}},
         "Terminating"},
        {"null deletion timestamp is ignored",
         {{"metadata", {{"deletionTimestamp", nullptr}}}, {"status", {{"phase", "Running"}}}},
         "Running"},
        {"no status", json::object(), "Unknown"},
        {"reason beats phase, even empty",
         {{"status", {{"phase", "Running"}, {"reason", ""}}}},
         ""},
        {"second of three init containers runs",
         pod_with_init({container_status(terminated(0)), container_status(running()),
                        container_status(waiting("PodInitializing"))}),
         "Init:1/3"},
        {"first init container waits for initialising",
         pod_with_init({container_status(waiting("PodInitializing")),
                        container_status(waiting("PodInitializing")),
                        container_status(waiting("PodInitializing"))}),
         "Init:0/3"},
        {"init container failed with a reason",
         pod_with_init(
             {container_status({{"terminated", {{"exitCode", 1}, {"reason", "Error"}}}})}),
         "Init:Error"},
        {"init container failed without a reason", pod_with_init({container_status(terminated(2))}),
         "Init:ExitCode:2"},
        {"init container terminated without exit code",
         pod_with_init({container_status({{"terminated", json::object()}})}), "Init:ExitCode:?"},
        {"init container waiting with a reason",
         pod_with_init({container_status(waiting("ErrImagePull"))}), "Init:ErrImagePull"},
        {"started sidecar does not stop the scan",
         pod_with_init({container_status(running(), false, {{"name", "side"}, {"started", true}}),
                        container_status(running(), false, {{"name", "main"}})},
                       sidecar_spec),
         "Init:1/2"},
        {"sidecar not started yet",
         pod_with_init({container_status(waiting("PodInitializing"), false,
                                         {{"name", "side"}, {"started", false}}),
                        container_status(waiting("PodInitializing"), false, {{"name", "main"}})},
                       sidecar_spec),
         "Init:0/2"},
        {"front container wins",
         {{"status",
           {{"phase", "Running"},
            {"containerStatuses",
             {container_status(waiting("CrashLoopBackOff")),
              container_status({{"terminated", {{"reason", "OOMKilled"}, {"exitCode", 137}}}})}}}}},
         "CrashLoopBackOff"},
        {"completed beside a ready running container",
         {{"status",
           {{"phase", "Running"},
            {"containerStatuses",
             {container_status({{"terminated", {{"reason", "Completed"}, {"exitCode", 0}}}}),
              container_status(running(), true)}}}}},
         "Running"},
        {"completed beside a running container that is not ready",
         {{"status",
           {{"phase", "Running"},
            {"containerStatuses",
             {container_status({{"terminated", {{"reason", "Completed"}, {"exitCode", 0}}}}),
              container_status(running(), false)}}}}},
         "Completed"},
        {"terminated without reason and exit code",
         {{"status",
           {{"phase", "Failed"},
            {"containerStatuses", {container_status({{"terminated", json::object()}})}}}}},
         "Terminated"},
        {"terminated with an exit code only",
         {{"status",
           {{"phase", "Failed"}, {"containerStatuses", {container_status(terminated(1))}}}}},
         "ExitCode:1"},
    };
    // The case name is printed on failure, so a failing row can be found in the table.
    for (const auto& c : cases)
        EXPECT_EQ(pod_status_text(common::CompactJson(c.pod).root()), c.expected) << c.name;
}

// Node and QoS come from their fields. The image is the first non-empty one, so nginx.
// controlled_by gives the owner's kind even though controller is false. restarts counts the main
// containers only: 2, while the text value x adds nothing and the init container's 9 is left out.
// last_restart comes out as the init container's finishedAt, the later of the two. containers
// counts both lists, 1 + 2 = 3.
TEST(PodFacts, SourcesAndFallbacks) {
    json pod = {
        {"metadata", {{"ownerReferences", {{{"kind", "ReplicaSet"}, {"controller", false}}}}}},
        {"spec",
         {{"nodeName", "n1"},
          {"containers", {{{"name", "a"}, {"image", ""}}, {{"name", "b"}, {"image", "nginx"}}}}}},
        {"status",
         {{"phase", "Running"},
          {"qosClass", "Burstable"},
          {"initContainerStatuses",
           {{{"restartCount", 9},
             {"lastState", {{"terminated", {{"finishedAt", "2024-01-03T00:00:00Z"}}}}}}}},
          {"containerStatuses",
           {{{"restartCount", 2},
             {"lastState", {{"terminated", {{"finishedAt", "2024-01-02T00:00:00Z"}}}}}},
            {{"restartCount", "x"}}}}}}};
    auto facts = pod_facts(common::CompactJson(pod).root());
    EXPECT_EQ(facts.node, "n1");
    EXPECT_EQ(facts.image, "nginx");
    EXPECT_EQ(facts.controlled_by, "ReplicaSet");
    EXPECT_EQ(facts.qos, "Burstable");
    EXPECT_EQ(facts.last_restart, "2024-01-03T00:00:00Z");
    EXPECT_EQ(facts.restarts, 2);
    EXPECT_EQ(facts.containers, 3);

    // With no status the text is Unknown, restarts is 0 and there is no last restart. containers
    // still counts the two in the spec.
    json bare = {{"spec", {{"containers", {{{"name", "a"}}, {{"name", "b"}}}}}}};
    auto bare_facts = pod_facts(common::CompactJson(bare).root());
    EXPECT_EQ(bare_facts.status, "Unknown");
    EXPECT_EQ(bare_facts.restarts, 0);
    EXPECT_EQ(bare_facts.containers, 2);
    EXPECT_FALSE(bare_facts.last_restart.has_value());
}

// A pod row with only the fields the problem, column and chip code read. The name doubles as the
// uid and the namespace is fixed to ns, which forms the ns/<name> usage key.
WindowRow pod_row(const std::string& uid, const std::string& status, std::string phase = "") {
    WindowRow row;
    row.uid = uid;
    row.name = uid;
    row.namespace_name = "ns";
    PodFacts facts;
    facts.status = status;
    facts.phase = std::move(phase);
    row.facts = facts;
    return row;
}

// With no entry in context.problems, the status text decides. Healthy or in-progress texts count
// 0, and anything else counts 1, including Unknown, an empty text and texts outside the listed
// ones such as OOM.
TEST(PodProblems, FromContextThenStatus) {
    ContextLookups context;
    struct Case {
        const char* status;
        double expected;
    };
    const Case cases[] = {
        {"Running", 0},
        {"Succeeded", 0},
        {"Completed", 0},
        {"Pending", 0},
        {"ContainerCreating", 0},
        {"PodInitializing", 0},
        {"Terminating", 0},
        {"Init:0/2", 0},
        {"Init:ErrImagePull", 1},
        {"CrashLoopBackOff", 1},
        {"Error", 1},
        {"ExitCode:1", 1},
        {"Unknown", 1},
        {"Failed", 1},
        {"", 1},
        {"OOM", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pod_problems(pod_row("u", c.status), context), c.expected) << c.status;

    // An entry in context.problems overrides the status text: 0 clears a CrashLoopBackOff row, so
    // it no longer needs attention.
    context.problems["u"] = 0;
    auto crashing = pod_row("u", "CrashLoopBackOff");
    EXPECT_EQ(pod_problems(crashing, context), 0);
    EXPECT_FALSE(pod_kind().attention(crashing, context));
    context.problems["u"] = 3;
    // The problems column gives the count negated, so 3 becomes -3.
    EXPECT_EQ(std::get<double>(pod_kind().column_value("problems", crashing, context)), -3);
}

// cpu and memory are looked up by the ns/name key. A row with no usage gives -1, and an unknown
// column gives monostate.
TEST(PodColumnsAndChips, UsageRestartsAndPhases) {
    ContextLookups context;
    // now is a fixed instant in milliseconds. The restarted chip matches a last_restart at most 24
    // hours before it or any time after it, and never text that does not parse.
    context.now = *parse_time_millis("2024-01-02T00:00:00Z");
    context.usage["ns/with"] = {250, 1024};
    auto with = pod_row("with", "Running", "Running");
    auto without = pod_row("without", "Pending", "Pending");
    EXPECT_EQ(std::get<double>(pod_kind().column_value("cpu", with, context)), 250);
    EXPECT_EQ(std::get<double>(pod_kind().column_value("memory", with, context)), 1024);
    EXPECT_EQ(std::get<double>(pod_kind().column_value("cpu", without, context)), -1);
    EXPECT_TRUE(
        std::holds_alternative<std::monostate>(pod_kind().column_value("nonsense", with, context)));

    auto restarted = [&](const char* at) {
        auto row = pod_row("r", "Running");
        std::get<PodFacts>(row.facts).last_restart = at;
        return pod_kind().chip_matches("restarted", row, context);
    };
    EXPECT_TRUE(restarted("2024-01-01T00:00:00Z")); // exactly 24 hours
    EXPECT_FALSE(restarted("2023-12-31T23:59:59Z"));
    EXPECT_TRUE(restarted("2024-01-05T00:00:00Z")); // in the future
    EXPECT_FALSE(restarted("not a time"));
    // completed matches the row with status Completed and phase Succeeded but not the pending one.
    // other also matches the pending row, so one row can match more than one chip.
    EXPECT_TRUE(pod_kind().chip_matches("pending", without, context));
    EXPECT_FALSE(pod_kind().chip_matches("completed", without, context));
    EXPECT_TRUE(
        pod_kind().chip_matches("completed", pod_row("s", "Completed", "Succeeded"), context));
    EXPECT_TRUE(pod_kind().chip_matches("other", without, context));
}

// A series count of 0 does not win over deprecatedCount 5. involved joins the kind and name of
// regarding as "Pod: web-1". last_seen takes series.lastObservedTime over eventTime.
TEST(EventFacts, CountsInvolvedAndTimes) {
    json event = {{"type", "Warning"},
                  {"reason", "BackOff"},
                  {"regarding", {{"kind", "Pod"}, {"name", "web-1"}}},
                  {"series", {{"count", 0}, {"lastObservedTime", "2024-01-01T00:00:05Z"}}},
                  {"deprecatedCount", 5},
                  {"eventTime", "2024-01-01T00:00:01Z"}};
    auto facts = event_facts(common::CompactJson(event).root());
    EXPECT_EQ(facts.count, 5);
    EXPECT_EQ(facts.involved, "Pod: web-1");
    EXPECT_EQ(facts.last_seen, *parse_time_millis("2024-01-01T00:00:05Z"));

    // The older involvedObject field is read too. A missing name leaves "Node: ", a missing count
    // reads as 1, and an event with no involved object gives an empty string.
    json node_event = {{"involvedObject", {{"kind", "Node"}}}};
    common::CompactJson node_doc(node_event);
    EXPECT_EQ(event_facts(node_doc.root()).involved, "Node: ");
    EXPECT_EQ(event_facts(node_doc.root()).count, 1);
    EXPECT_EQ(event_facts(common::CompactJson(json::object()).root()).involved, "");
    // An unparsable first time does not fall through to the next one.
    json bad_time = {{"deprecatedLastTimestamp", "soon"}, {"eventTime", "2024-01-01T00:00:01Z"}};
    EXPECT_EQ(event_last_seen(common::CompactJson(bad_time).root()), 0);
}

// now is 10,000,000 ms. hour covers last_seen down to now - 3,600,000 inclusive, so one
// millisecond older fails hour but still matches day. A last_seen of 0, the value an unparsable
// time gives, matches neither.
TEST(EventChips, HourAndDayBoundaries) {
    ContextLookups context;
    context.now = 10'000'000;
    auto row_seen = [](double last_seen, const char* type = "Normal") {
        WindowRow row;
        EventFacts facts;
        facts.last_seen = last_seen;
        facts.type = type;
        row.facts = facts;
        return row;
    };
    const auto& kind = event_kind();
    EXPECT_TRUE(kind.chip_matches("hour", row_seen(10'000'000 - 3'600'000), context));
    EXPECT_FALSE(kind.chip_matches("hour", row_seen(10'000'000 - 3'600'001), context));
    EXPECT_TRUE(kind.chip_matches("day", row_seen(10'000'000 - 3'600'001), context));
    EXPECT_FALSE(kind.chip_matches("hour", row_seen(0), context));
    EXPECT_FALSE(kind.chip_matches("day", row_seen(0), context));
    // attention follows the Warning type. The lastSeen column is negated, 42 giving -42. Events
    // carry a row cap of 2000, while pods have none.
    EXPECT_TRUE(kind.chip_matches("attention", row_seen(1, "Warning"), context));
    EXPECT_FALSE(kind.attention(row_seen(1, "Normal"), context));
    EXPECT_EQ(std::get<double>(kind.column_value("lastSeen", row_seen(42), context)), -42);
    auto cap = kind.row_cap();
    ASSERT_TRUE(cap.has_value());
    EXPECT_EQ(cap->cap, 2000u);
    EXPECT_FALSE(pod_kind().row_cap().has_value());
}

} // namespace
} // namespace velor::kube::window
