// A session that runs out ends what ran under it, as signing out does: the set-up step starts
// the watcher that notices it, here on a manual clock so that eight hours pass at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account.hpp"
#include "unit/kube/commands_fixture.hpp"

namespace velor::kube::testing {
namespace {

using namespace std::chrono_literals;

class SessionExpiry : public ::testing::Test {
protected:
    SessionExpiry()
        : harness_(test::Bodies::built, [this](App& app, const AppFolders& folders) {
              app.manage(account::new_accounts(folders.velor_roaming(),
                                               platform::default_secret_store(), {&clock_}));
          }) {}

    void SetUp() override {
        accounts_ = harness_.app().state<Accounts>();
        ASSERT_TRUE(account::start_session(*accounts_).ok());
        test::sign_in(); // the process-wide gate (the same state when this harness came first)
        id_ = import_sim_cluster(harness_, sim());
    }
    void TearDown() override { test::sign_out(); }

    Json ok(std::string_view name, Json args) {
        return test::resolved_reply(harness_.call(name, std::move(args)), name);
    }

    runtime::ManualClock clock_;
    test::CommandHarness harness_;
    std::shared_ptr<Accounts> accounts_;
    std::string id_;
};

TEST_F(SessionExpiry, ASessionThatRunsOutEndsTheOpenLists) {
    constexpr std::uint32_t channel = 43;
    auto id = ok("resource_watch", {{"id", id_},
                                    {"target", target_json("", "v1", "Pod", "pods", true)},
                                    {"namespaces", {"expiry"}},
                                    {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
    ASSERT_TRUE(id.is_number_unsigned()) << id;
    auto subscription = id.get<std::uint32_t>();
    ASSERT_TRUE(harness_.page().wait_for_events(channel, 1, 30s));
    EXPECT_EQ(ok("resource_watch_idle", {{"subscription", subscription}, {"idle", false}}), true);

    // The watcher sleeps on the state's clock; eight hours and a second later it wakes.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(std::chrono::seconds(account::session_seconds + 1));
    ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the watcher went back to sleep";
    test::sign_in(); // signed in again: only what ran under the old session is gone
    EXPECT_EQ(ok("resource_watch_idle", {{"subscription", subscription}, {"idle", false}}), false)
        << "the list outlived the session";
}

} // namespace
} // namespace velor::kube::testing
