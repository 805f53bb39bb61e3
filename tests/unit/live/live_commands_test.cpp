// Live lists and windows through the dispatcher against the cluster simulator: objects are
// created, changed and deleted through the simulator's admin endpoint while a list or a window
// is open.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "account.hpp"
#include "session_hooks.hpp"
#include "unit/kube/commands_fixture.hpp"

namespace velor::kube::testing {
namespace {

using namespace std::chrono_literals;

Json pod_json(const std::string& ns, const std::string& name, Json labels = Json::object()) {
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
            {"spec", {{"containers", {{{"name", "main"}, {"image", "nginx"}}}}}},
            {"status", {{"phase", "Running"}}}};
}

Json view_json(std::uint32_t offset, std::uint32_t limit) {
    return {{"filter", ""},         {"caseSensitive", false}, {"regex", false}, {"quick", nullptr},
            {"sortColumn", "name"}, {"desc", false},          {"pin", false},   {"offset", offset},
            {"limit", limit},       {"keep", Json::array()}};
}

Json context_json() {
    return {{"now", 1.7e12}, {"problems", Json::object()}, {"metrics", Json::array()}};
}

class LiveCommands : public ResourceCommands {
protected:
    static constexpr std::uint32_t channel = 41;
    const std::string channel_arg = "__CHANNEL__:" + std::to_string(channel);

    // The channel's events parsed; waits until `done` holds for them (false after 30 s).
    bool wait_until(const std::function<bool(const std::vector<Json>&)>& done) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto events = parsed();
            if (done(events))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::vector<Json> parsed() {
        std::vector<Json> out;
        for (const auto& text : harness_.page().events(channel))
            out.push_back(Json::parse(text));
        return out;
    }
    // Confirms every event received so far, so the list never holds back.
    void acknowledge_all(std::uint32_t subscription) {
        auto events = parsed();
        if (!events.empty())
            ok("resource_watch_ack",
               {{"subscription", subscription}, {"seq", events.back()["seq"]}});
    }
    Json pods_target() { return target_json("", "v1", "Pod", "pods", true); }
};

bool has_upsert(const Json& event, const std::string& name, const std::string& label = "") {
    if (event["type"] != "batch")
        return false;
    for (const auto& object : event["upserts"]) {
        if (object["metadata"]["name"] != name)
            continue;
        if (label.empty() || object["metadata"]["labels"].value("tier", "") == label)
            return true;
    }
    return false;
}

TEST_F(LiveCommands, LiveListSeesCreationsChangesAndDeletions) {
    sim().seed(pod_json("live-a", "first"));
    auto id = ok("resource_watch", {{"id", id_},
                                    {"target", pods_target()},
                                    {"namespaces", {"live-a"}},
                                    {"onEvent", channel_arg}});
    ASSERT_TRUE(id.is_number_unsigned()) << id;
    auto subscription = id.get<std::uint32_t>();

    ASSERT_TRUE(wait_until(
        [](const auto& events) { return !events.empty() && events[0]["type"] == "reset"; }));
    auto reset = parsed()[0];
    EXPECT_EQ(reset["seq"], 1);
    ASSERT_EQ(reset["items"].size(), 1u);
    EXPECT_EQ(reset["items"][0]["metadata"]["name"], "first");
    EXPECT_FALSE(reset["items"][0]["metadata"].contains("managedFields"));
    acknowledge_all(subscription);

    sim().seed(pod_json("live-a", "second"));
    ASSERT_TRUE(wait_until([](const auto& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const Json& e) { return has_upsert(e, "second"); });
    }));
    acknowledge_all(subscription);

    sim().seed(pod_json("live-a", "first", {{"tier", "web"}}));
    ASSERT_TRUE(wait_until([](const auto& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const Json& e) { return has_upsert(e, "first", "web"); });
    }));
    acknowledge_all(subscription);

    std::string second_uid;
    for (const auto& event : parsed())
        for (const auto& object : event.value("upserts", Json::array()))
            if (object["metadata"]["name"] == "second")
                second_uid = object["metadata"]["uid"];
    ASSERT_FALSE(second_uid.empty());
    sim().admin(
        "DELETE", "/objects",
        {{"apiVersion", "v1"}, {"kind", "Pod"}, {"namespace", "live-a"}, {"name", "second"}});
    ASSERT_TRUE(wait_until([&](const auto& events) {
        return std::any_of(events.begin(), events.end(), [&](const Json& e) {
            return e["type"] == "batch" && e["deletes"] == Json::array({second_uid});
        });
    }));

    // Sequence numbers count up without gaps.
    auto events = parsed();
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i]["seq"], i + 1);

    EXPECT_EQ(ok("resource_watch_idle", {{"subscription", subscription}, {"idle", true}}), true);
    EXPECT_EQ(
        ok("resource_window_view", {{"subscription", subscription}, {"view", view_json(0, 5)}}),
        false);
    EXPECT_EQ(ok("resource_unwatch", {{"subscription", subscription}}), nullptr);
    EXPECT_EQ(ok("resource_unwatch", {{"subscription", subscription}}), nullptr);
    EXPECT_EQ(ok("resource_watch_idle", {{"subscription", subscription}, {"idle", true}}), false);
    EXPECT_EQ(ok("resource_watch_ack", {{"subscription", subscription}, {"seq", 1}}), nullptr);
}

TEST_F(LiveCommands, OpeningChecksComeFirst) {
    auto bad = failed("resource_watch", {{"id", id_},
                                         {"target", pods_target()},
                                         {"namespaces", {"Not_A_Namespace"}},
                                         {"onEvent", channel_arg}});
    EXPECT_EQ(bad["code"], "invalid_input") << bad;
    auto no_window =
        failed("resource_window_watch", {{"id", id_},
                                         {"target", target_json("", "v1", "Event", "events", true)},
                                         {"namespaces", Json::array()},
                                         {"view", view_json(0, 5)},
                                         {"context", context_json()},
                                         {"onEvent", channel_arg}});
    EXPECT_EQ(no_window["message"], "This kind has no windowed list.");
    auto missing = failed("resource_watch", {{"id", "no-such-cluster"},
                                             {"target", pods_target()},
                                             {"namespaces", Json::array()},
                                             {"onEvent", channel_arg}});
    EXPECT_FALSE(missing["message"].get<std::string>().empty());
    auto rows =
        failed("resource_window_rows", {{"subscription", 999}, {"offset", 0}, {"limit", 5}});
    EXPECT_EQ(rows["message"], "The list is no longer open.");
}

TEST_F(LiveCommands, WindowPagesFiveThousandPods) {
    Json pod = pod_json("window-big", "w");
    sim().admin("POST", "/bulk", {{"template", pod}, {"count", 5000}, {"prefix", "w"}});
    auto id = ok("resource_window_watch", {{"id", id_},
                                           {"target", pods_target()},
                                           {"namespaces", {"window-big"}},
                                           {"view", view_json(0, 50)},
                                           {"context", context_json()},
                                           {"onEvent", channel_arg}});
    ASSERT_TRUE(id.is_number_unsigned()) << id;
    auto subscription = id.get<std::uint32_t>();
    ASSERT_TRUE(wait_until([](const auto& events) {
        return !events.empty() && events.back()["type"] == "view" && events.back()["total"] == 5000;
    }));
    auto view = parsed().back();
    EXPECT_EQ(view["uids"].size(), 50u);
    EXPECT_EQ(view["objects"].size(), 50u);
    EXPECT_EQ(view["chips"][0], 5000);
    ok("resource_watch_ack", {{"subscription", subscription}, {"seq", view["seq"]}});

    std::vector<std::string> names;
    std::uint32_t offset = 0;
    for (int page = 0; page < 3; ++page) {
        auto rows = ok("resource_window_rows",
                       {{"subscription", subscription}, {"offset", offset}, {"limit", 5000}});
        EXPECT_EQ(rows["total"], 5000);
        EXPECT_EQ(rows["next"], std::min<std::uint32_t>(5000, offset + 2000));
        for (const auto& object : rows["objects"])
            names.push_back(object["metadata"]["name"]);
        offset = rows["next"];
    }
    ASSERT_EQ(names.size(), 5000u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 5000u);
    EXPECT_EQ(names.front(), "w-0");

    // A new slice arrives with the objects it lacks; a changed context is taken.
    auto before = parsed().size();
    EXPECT_EQ(
        ok("resource_window_view", {{"subscription", subscription}, {"view", view_json(100, 10)}}),
        true);
    ASSERT_TRUE(wait_until([&](const auto& events) { return events.size() > before; }));
    auto moved = parsed().back();
    EXPECT_EQ(moved["offset"], 100);
    EXPECT_EQ(moved["objects"].size(), 10u);
    EXPECT_EQ(ok("resource_window_context",
                 {{"subscription", subscription}, {"context", context_json()}}),
              true);

    // The page loads again: the window ends with every other entry.
    reset_sessions_on_reload(harness_.app());
    auto closed = failed("resource_window_rows",
                         {{"subscription", subscription}, {"offset", 0}, {"limit", 5}});
    EXPECT_EQ(closed["message"], "The list is no longer open.");
    EXPECT_EQ(ok("resource_window_context",
                 {{"subscription", subscription}, {"context", context_json()}}),
              false);
}

TEST_F(LiveCommands, SigningOutEndsTheOpenLists) {
    sim().seed(pod_json("live-out", "p"));
    auto id = ok("resource_watch", {{"id", id_},
                                    {"target", pods_target()},
                                    {"namespaces", {"live-out"}},
                                    {"onEvent", channel_arg}});
    ASSERT_TRUE(id.is_number_unsigned()) << id;
    auto subscription = id.get<std::uint32_t>();
    ASSERT_TRUE(wait_until([](const auto& events) { return !events.empty(); }));
    EXPECT_EQ(ok("resource_watch_idle", {{"subscription", subscription}, {"idle", false}}), true);

    account::end_session(*harness_.app().state<Accounts>());
    test::sign_in(); // signed in again: only what ran under the old session is gone
    EXPECT_EQ(ok("resource_watch_idle", {{"subscription", subscription}, {"idle", false}}), false)
        << "the list outlived the session";
}

} // namespace
} // namespace velor::kube::testing
