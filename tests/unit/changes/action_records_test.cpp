// The records and pure rules of the changes: reading and writing ObjectAction, the merge patch
// of a rollback, the restart stamp and the trigger's Job.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/change_hash.hpp"
#include "common/json_write.hpp"
#include "kube/actions.hpp"

namespace velor::kube {
namespace {

using Json = nlohmann::json;

// Each record is read and written back compactly. The written change has its keys in sorted order
// and keeps only the fields of its variant, so "extra" and the drain's "replicas" are dropped. A
// delete writes "graceSeconds" as null both when the field is absent and when it is null, and
// keeps 0 as 0.
TEST(ObjectActionRecord, ReadsEachVariantAndWritesItsChange) {
    struct Case {
        Json in;
        std::string change;
    };
    const std::vector<Case> cases = {
        {{{"type", "scale"}, {"replicas", 3}, {"extra", true}}, R"({"replicas":3,"type":"scale"})"},
        {{{"type", "scale"}, {"replicas", -1}}, R"({"replicas":-1,"type":"scale"})"},
        {{{"type", "rollback"}, {"revision", 4}}, R"({"revision":4,"type":"rollback"})"},
        {{{"type", "delete"}}, R"({"graceSeconds":null,"type":"delete"})"},
        {{{"type", "delete"}, {"graceSeconds", nullptr}},
         R"({"graceSeconds":null,"type":"delete"})"},
        {{{"type", "delete"}, {"graceSeconds", 0}}, R"({"graceSeconds":0,"type":"delete"})"},
        {{{"type", "drain"}, {"replicas", "ignored"}}, R"({"type":"drain"})"},
    };
    for (const auto& c : cases) {
        auto read = read_object_action(c.in);
        // ASSERT stops at the first record that fails to read, and shows its input and the reason.
        ASSERT_TRUE(read.ok()) << c.in.dump() << ": " << read.reason();
        // The comparison is on the compact text, so key order and the null "graceSeconds" both
        // count, not only the values.
        EXPECT_EQ(common::write_compact(serialize_object_action(*read)), c.change);
    }
    // A delete built in code with no grace gives the same audit hash as the parsed record with an
    // explicit null, so both forms audit alike.
    EXPECT_EQ(audit::change_hash(serialize_object_action({ActionType::delete_})),
              audit::change_hash(Json::parse(R"({"graceSeconds":null,"type":"delete"})")));
}

// Each refusal is matched on a substring of its reason. 2147483648 is one past the largest int32.
// 1.0 fails though it is whole, and "3" fails as a string. The type tag is matched by case. An
// array is not a record. A negative graceSeconds is refused, while a negative scale count was read
// in the cases above.
TEST(ObjectActionRecord, RefusesBadRecords) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"replicas", 1}}, "missing field `type`"},
        {{{"type", "scale"}}, "missing field `replicas`"},
        {{{"type", "scale"}, {"replicas", 2147483648LL}}, "2147483648"},
        {{{"type", "scale"}, {"replicas", 1.0}}, "floating point"},
        {{{"type", "scale"}, {"replicas", "3"}}, "string"},
        {{{"type", "rollback"}}, "missing field `revision`"},
        {{{"type", "delete"}, {"graceSeconds", -1}}, "-1"},
        {{{"type", "SCALE"}}, "unknown variant `SCALE`"},
        {Json::array({"scale", 1}), "invalid type"},
    };
    for (const auto& [in, reason] : cases) {
        auto read = read_object_action(in);
        ASSERT_FALSE(read.ok()) << in.dump();
        EXPECT_NE(read.reason().find(reason), std::string::npos) << read.reason();
    }
}

// Acceptance goes by group and plural, not by kind name. "custom" has kind Node and plural nodes
// but group example.com, and drain refuses it.
TEST(ObjectActionRecord, KindRulesByGroupAndPlural) {
    WatchTarget deployment{"apps", "v1", "Deployment", "deployments", true};
    WatchTarget daemonset{"apps", "v1", "DaemonSet", "daemonsets", true};
    WatchTarget node{"", "v1", "Node", "nodes", false};
    WatchTarget pod{"", "v1", "Pod", "pods", true};
    WatchTarget cronjob{"batch", "v1", "CronJob", "cronjobs", true};
    WatchTarget custom{"example.com", "v1", "Node", "nodes", false};
    EXPECT_TRUE(action_accepts_kind(ActionType::scale, deployment));
    EXPECT_FALSE(action_accepts_kind(ActionType::scale, daemonset));
    EXPECT_TRUE(action_accepts_kind(ActionType::restart, daemonset));
    EXPECT_FALSE(action_accepts_kind(ActionType::rollback, daemonset));
    EXPECT_TRUE(action_accepts_kind(ActionType::drain, node));
    EXPECT_FALSE(action_accepts_kind(ActionType::drain, custom));
    EXPECT_TRUE(action_accepts_kind(ActionType::evict, pod));
    EXPECT_FALSE(action_accepts_kind(ActionType::evict, node));
    EXPECT_TRUE(action_accepts_kind(ActionType::trigger, cronjob));
    // Delete is accepted for each of the six targets, cluster-scoped and custom ones included.
    for (const auto& kind : {deployment, daemonset, node, pod, cronjob, custom})
        EXPECT_TRUE(action_accepts_kind(ActionType::delete_, kind));
}

// Unlike the sorted change, the result keeps a fixed order: message then items, and name, ok,
// outcome within each item.
TEST(ObjectActionResult, WritesItsKeysInOrder) {
    ActionResult result{"n cordoned; 1 pod(s) could not be evicted",
                        {{"ns/a", false, "blocked"}, {"ns/b", true, "evicted"}}};
    EXPECT_EQ(write_action_result(result),
              R"({"message":"n cordoned; 1 pod(s) could not be evicted","items":[)"
              R"({"name":"ns/a","ok":false,"outcome":"blocked"},)"
              R"({"name":"ns/b","ok":true,"outcome":"evicted"}]})");
}

TEST(MergePatchDiff, SetsRemovedKeysToNullAndReplacesChangedLists) {
    auto current = Json::parse(R"({"metadata": {"labels": {"app": "web", "tier": "front"}},
        "spec": {"containers": [{"name": "c", "image": "a:1"}, {"name": "d"}], "same": 1}})");
    auto wanted = Json::parse(R"({"metadata": {"labels": {"app": "web"}},
        "spec": {"containers": [{"name": "c", "image": "a:2"}, {"name": "d"}], "same": 1,
        "added": true}})");
    // "tier" is gone, so it is set to null. One element of "containers" changed, so the whole list
    // is replaced rather than merged. The unchanged "same" is omitted, and "added" is copied.
    auto diff = merge_patch_diff(current, wanted);
    ASSERT_TRUE(diff);
    EXPECT_EQ(*diff, Json::parse(R"({"metadata": {"labels": {"tier": null}},
        "spec": {"added": true, "containers": [{"name": "c", "image": "a:2"}, {"name": "d"}]}})"));
    // Equal documents give an empty result (false), not an empty object.
    EXPECT_FALSE(merge_patch_diff(current, current));
    EXPECT_FALSE(merge_patch_diff(Json(nullptr), Json(nullptr)));
    // An integer and a float of the same value differ.
    EXPECT_TRUE(merge_patch_diff(Json::parse("1"), Json::parse("1.0")));
    // Signed and unsigned 5 are equal, unlike 1 and 1.0 above.
    EXPECT_FALSE(merge_patch_diff(Json(std::int64_t{5}), Json(std::uint64_t{5})));
    // Going from an object to null gives null as the whole patch.
    EXPECT_EQ(*merge_patch_diff(Json::object(), Json(nullptr)), Json(nullptr));
}

// Nanoseconds are trimmed of trailing zeros: 120'000'000 gives ".12", and 1 keeps all nine digits
// ".000000001". Zero gives no fraction at all.
TEST(RestartStamp, FractionOnlyWhenNotZeroWithoutTrailingZeros) {
    EXPECT_EQ(restart_stamp({1'700'000'000, 0}), "2023-11-14T22:13:20Z");
    EXPECT_EQ(restart_stamp({1'700'000'000, 120'000'000}), "2023-11-14T22:13:20.12Z");
    EXPECT_EQ(restart_stamp({1'700'000'000, 1}), "2023-11-14T22:13:20.000000001Z");
}

TEST(ManualJob, NameAndDocument) {
    // The suffix is the number mod 1'000'000, padded to six digits: 1'700'000'042 gives 000042.
    EXPECT_EQ(manual_job_name("nightly-report", 1'700'000'042), "nightly-report-manual-000042");
    EXPECT_EQ(manual_job_name("x", 999'999), "x-manual-999999");
    auto long_name = manual_job_name(std::string(60, 'a'), 1'000'000);
    // "-manual-000000" takes 14 characters, so the 60-character base is cut to 49 and the name is
    // 63 long.
    EXPECT_EQ(long_name, std::string(49, 'a') + "-manual-000000");
    EXPECT_EQ(long_name.size(), 63u);

    auto cronjob = Json::parse(R"({"metadata": {"name": "nightly", "uid": "u-1"},
        "spec": {"jobTemplate": {"metadata": {"labels": {"a": "b"},
        "annotations": {"cronjob.kubernetes.io/instantiate": "scheduled", "keep": "me"}},
        "spec": {"backoffLimit": 1}}}})");
    // Labels, other annotations and the spec come from jobTemplate. The instantiate annotation is
    // set to "manual", and the owner reference names the CronJob by name and uid as its
    // controller.
    auto job = manual_job_document(cronjob, "nightly-manual-000001", "ns");
    EXPECT_EQ(job, Json::parse(R"({"apiVersion": "batch/v1", "kind": "Job",
        "metadata": {"name": "nightly-manual-000001", "namespace": "ns", "labels": {"a": "b"},
        "annotations": {"cronjob.kubernetes.io/instantiate": "manual", "keep": "me"},
        "ownerReferences": [{"apiVersion": "batch/v1", "kind": "CronJob", "name": "nightly",
        "uid": "u-1", "controller": true, "blockOwnerDeletion": true}]},
        "spec": {"backoffLimit": 1}})"));
    // A CronJob with only a name gives no labels, only the manual annotation, a null uid and a
    // null spec.
    auto bare = manual_job_document(Json::parse(R"({"metadata": {"name": "n"}})"), "j", "ns");
    EXPECT_EQ(bare["metadata"]["labels"], nullptr);
    EXPECT_EQ(bare["metadata"]["annotations"],
              Json({{"cronjob.kubernetes.io/instantiate", "manual"}}));
    EXPECT_EQ(bare["metadata"]["ownerReferences"][0]["uid"], nullptr);
    EXPECT_EQ(bare["spec"], nullptr);
}

} // namespace
} // namespace velor::kube
