// The live application list through the dispatcher: it follows the simulator's changes, and
// page reload, sign-out and unwatch end it (its stream to Argo CD closes).
#include <algorithm>

#include "account.hpp"
#include "argocd/store.hpp"
#include "session_hooks.hpp"
#include "unit/argocd/argo_fixture.hpp"

namespace velor::argocd::testing {
namespace {

// The channel number under which the page's events are read back; channel_arg names the same
// channel in the watch call.
constexpr std::uint32_t channel = 77;
const std::string channel_arg = "__CHANNEL__:77";

class ArgoLive : public ArgoCommands {
protected:
    // Every live test starts with a saved instance whose simulator lists one application, first.
    void SetUp() override {
        ArgoCommands::SetUp();
        id_ = save_instance();
        sim_.put_apps(argo_app("first", "https://kubernetes.default.svc"));
    }
    // Returns the subscription id once the page has seen the snapshot as event 0 and the live
    // marker as event 1.
    std::uint32_t watch() {
        auto id = ok("argocd_watch", {{"id", id_}, {"onEvent", channel_arg}});
        EXPECT_TRUE(id.is_number_unsigned()) << id;
        EXPECT_TRUE(wait_for(harness_.page(), channel, [](const auto& events) {
            return events.size() >= 2 && events[1]["type"] == "live";
        })) << "snapshot and live";
        return id.get<std::uint32_t>();
    }
    // The simulator's admin endpoint reports how many application streams are still open.
    int open_streams() { return sim_.admin("GET", "/streams")["open"].get<int>(); }
    // Polls up to 1000 times at 10 ms, about ten seconds, for every stream to close.
    bool streams_close() {
        for (int i = 0; i < 1000; ++i) {
            if (open_streams() == 0)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string id_;
};

// Looks through all upsert events, in any batch, for an application with both the given name and
// the given sync state.
bool has_upsert_of(const std::vector<Json>& events, const std::string& name,
                   const std::string& sync) {
    for (const auto& event : events)
        if (event["type"] == "upsert")
            for (const auto& app : event["apps"])
                if (app["name"] == name && app["sync"] == sync)
                    return true;
    return false;
}

TEST_F(ArgoLive, FollowsChangesMadeInArgoCd) {
    watch();
    auto events = harness_.page().events(channel);
    auto snapshot = Json::parse(events[0]);
    EXPECT_EQ(snapshot["type"], "snapshot");
    ASSERT_EQ(snapshot["apps"].size(), 1u);
    EXPECT_EQ(snapshot["apps"][0]["name"], "first");

    // Adding an application and then changing its sync state each arrive as an upsert; deleting it
    // arrives as a deleted event keyed namespace/name.
    sim_.put_apps(argo_app("second", "https://kubernetes.default.svc", "OutOfSync"));
    EXPECT_TRUE(wait_for(harness_.page(), channel,
                         [](const auto& e) { return has_upsert_of(e, "second", "OutOfSync"); }));
    sim_.put_apps(argo_app("second", "https://kubernetes.default.svc", "Synced"));
    EXPECT_TRUE(wait_for(harness_.page(), channel,
                         [](const auto& e) { return has_upsert_of(e, "second", "Synced"); }));
    sim_.delete_app("argocd", "second");
    EXPECT_TRUE(wait_for(harness_.page(), channel, [](const auto& events) {
        return !events.empty() && events.back()["type"] == "deleted" &&
               events.back()["keys"] == Json({"argocd/second"});
    }));
}

// A single 500 on the stream makes the list send an error, then take a new snapshot before going
// live. This fixture keeps the real clock, so the back-off passes in real time.
TEST_F(ArgoLive, RefusedStreamGivesAnErrorAndANewSnapshotAfterTheBackOff) {
    sim_.fault({{"path", "/api/v1/stream/applications"}, {"status", 500}, {"times", 1}});
    ok("argocd_watch", {{"id", id_}, {"onEvent", channel_arg}});
    EXPECT_TRUE(wait_for(harness_.page(), channel, [](const auto& events) {
        return events.size() >= 4 && events[0]["type"] == "snapshot" &&
               events[1]["type"] == "error" && events[2]["type"] == "snapshot" &&
               events[3]["type"] == "live";
    }));
    auto error = Json::parse(harness_.page().events(channel)[1])["error"];
    EXPECT_EQ(error["code"], "connection");
}

TEST_F(ArgoLive, PageReloadEndsTheList) {
    watch();
    ASSERT_EQ(open_streams(), 1);
    reset_sessions_on_reload(harness_.app());
    EXPECT_TRUE(streams_close());
    auto seen = harness_.page().events(channel).size();
    sim_.put_apps(argo_app("after", "https://kubernetes.default.svc"));
    // 600 ms is longer than the 400 ms the timed tests advance to see a batch, so a list still
    // running would have sent the new application by now.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(harness_.page().events(channel).size(), seen);
}

TEST_F(ArgoLive, SignOutEndsTheList) {
    watch();
    // Ending the account session must close the stream. Signing in again does not bring it back.
    account::end_session(*harness_.app().state<Accounts>());
    test::sign_in();
    EXPECT_TRUE(streams_close()) << "the list outlived the session";
}

// The break-glass reset removes the stored tokens; a client kept in memory must not go on
// using one, nor a live list go on streaming with it.
TEST_F(ArgoLive, AccountResetEndsTheListsAndForgetsTheClientsOfEveryInstance) {
    // argocd_apps runs as well, so the instance also has a client held in memory when the reset
    // comes.
    watch();
    ASSERT_EQ(ok("argocd_apps", {{"id", id_}}).size(), 1u);
    ok("account_reset_account");
    EXPECT_TRUE(streams_close()) << "the list outlived the reset";

    test::sign_in();
    // After signing in again, the instance has no token left, so it asks for a sign-in instead of
    // reusing the old client.
    auto refused = failed("argocd_apps", {{"id", id_}});
    EXPECT_EQ(refused["code"], "unauthorized") << refused;
    EXPECT_EQ(refused["message"], "Sign in to this Argo CD instance first.");
}

TEST_F(ArgoLive, UnwatchEndsTheListAndUnknownIdsAreNoError) {
    auto subscription = watch();
    EXPECT_EQ(ok("argocd_unwatch", {{"subscription", subscription}}), nullptr);
    EXPECT_TRUE(streams_close());
    // An unknown subscription id is accepted with null.
    EXPECT_EQ(ok("argocd_unwatch", {{"subscription", 999999}}), nullptr);
}

} // namespace
} // namespace velor::argocd::testing

namespace velor::argocd::testing {
namespace {

TEST_F(ArgoLive, SixtyFourListsAtMostInTheirOwnTable) {
    // 64 lists on channels 100 to 163 fill the table. The 65th is refused with a message and a
    // hint.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(
            ok("argocd_watch", {{"id", id_}, {"onEvent", "__CHANNEL__:" + std::to_string(100 + i)}})
                .is_number_unsigned());
    auto refused = failed("argocd_watch", {{"id", id_}, {"onEvent", channel_arg}});
    EXPECT_EQ(refused["message"], "Too many live lists are open.");
    EXPECT_EQ(refused["hint"], "Close some views; lists stop when their view closes.");
    // A page reload empties the table, so a new list is accepted again.
    reset_sessions_on_reload(harness_.app());
    EXPECT_TRUE(ok("argocd_watch", {{"id", id_}, {"onEvent", channel_arg}}).is_number_unsigned());
}

} // namespace
} // namespace velor::argocd::testing

namespace velor::argocd::testing {
namespace {

// The list's clock is a manual one: its batches, renewal and back-off move only when told.
class ArgoLiveTimed : public ArgoLive {
protected:
    // The manual clock is installed after the base setup and before any list starts, so every
    // timer the lists make uses it.
    void SetUp() override {
        ArgoLive::SetUp();
        harness_.app().state<ArgoCd>()->use_clock(clock_);
    }
    // Counts the snapshot events seen on the channel; a renewal or reconnect shows up as one more.
    std::size_t snapshots() {
        std::size_t count = 0;
        for (const auto& text : harness_.page().events(channel))
            count += Json::parse(text)["type"] == "snapshot";
        return count;
    }
    runtime::ManualClock clock_;
};

// A stall answers the stream and then sends nothing. Advancing 600 seconds, ten minutes, must
// renew it, and the fresh snapshot arrives as event 2 with no error before it.
TEST_F(ArgoLiveTimed, StalledStreamIsRenewedAfterTenMinutesWithAFreshSnapshot) {
    sim_.fault({{"path", "/api/v1/stream/applications"}, {"stall", true}, {"times", 1}});
    ok("argocd_watch", {{"id", id_}, {"onEvent", channel_arg}});
    ASSERT_TRUE(wait_for(harness_.page(), channel, [](const auto& e) { return e.size() == 2; }))
        << "snapshot, and live once the stream was answered";
    // Waiting until both timers sleep on the clock makes sure the advance is not made before they
    // are waiting.
    ASSERT_TRUE(clock_.wait_for_sleepers(2)) << "the batch tick and the renewal";
    clock_.advance(std::chrono::seconds(600));
    EXPECT_TRUE(wait_for(harness_.page(), channel, [](const auto& events) {
        return events.size() >= 3 && events[2]["type"] == "snapshot";
    })) << "renewed without an error event";
}

// A stream that always has a change ready still lets the batches go out and the list renew.
TEST_F(ArgoLiveTimed, ABusyStreamStarvesNeitherTheBatchesNorTheRenewal) {
    // Changes of many applications: each one the list takes costs more than the stream
    // needs to bring the next, so a change is always waiting.
    sim_.fault({{"path", "/api/v1/stream/applications"}, {"flood", 20000}, {"times", 1}});
    // A flood of 20000 changes keeps the stream busy. Advancing 400 ms must still let a batch of
    // upserts out, and advancing 600 s must still bring a second snapshot.
    ok("argocd_watch", {{"id", id_}, {"onEvent", channel_arg}});
    ASSERT_TRUE(wait_for(harness_.page(), channel, [](const auto& e) { return e.size() >= 2; }));
    ASSERT_TRUE(clock_.wait_for_sleepers(2)) << "the batch tick and the renewal";
    clock_.advance(std::chrono::milliseconds(400));
    EXPECT_TRUE(wait_for(harness_.page(), channel, [](const auto& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const Json& e) { return e["type"] == "upsert"; });
    })) << "a batch went out while the stream was busy";
    clock_.advance(std::chrono::seconds(600));
    EXPECT_TRUE(wait_for(harness_.page(), channel, [this](const auto&) {
        return snapshots() >= 2;
    })) << "renewed while the stream was busy";
}

TEST_F(ArgoLiveTimed, StreamClosedEarlyIsOpenedAgainAfterTheBackOff) {
    // break closes the stream early, once, and the list goes into its back-off.
    sim_.fault({{"path", "/api/v1/stream/applications"}, {"break", true}, {"times", 1}});
    ok("argocd_watch", {{"id", id_}, {"onEvent", channel_arg}});
    ASSERT_TRUE(wait_for(harness_.page(), channel, [](const auto& e) { return e.size() >= 1; }));
    // The broken stream ends the connection; the list waits its 2 s back-off on the clock.
    bool waited = false;
    // Polls up to 300 times at 10 ms for the back-off, the only sleeper, to be waiting. Only then
    // is the count checked and the 2 s advance made.
    for (int i = 0; i < 300 && !waited; ++i) {
        waited = clock_.sleepers() == 1;
        if (!waited)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waited);
    EXPECT_EQ(snapshots(), 1u);
    clock_.advance(std::chrono::seconds(2));
    EXPECT_TRUE(
        wait_for(harness_.page(), channel, [this](const auto&) { return snapshots() == 2; }));
}

} // namespace
} // namespace velor::argocd::testing
