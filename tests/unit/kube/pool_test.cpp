// The client pools: one connection attempt for concurrent callers, the back-off schedule on a
// manual clock, independent pools, the sign-in gate on every hit, and forgetting a cluster.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "clusters/registry.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kubeconfig/store.hpp"
#include "runtime/clock.hpp"
#include "unit/clusters/signed_in.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::kube {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::run_async;

// A client that is never used for a request: building one opens no connection.
ConnectedClient made_up_client() {
    auto client = testing::connect(
        testing::make_kubeconfig(Json{{"server", "https://127.0.0.1:1"}}, Json{{"token", "t"}}));
    if (!client.ok())
        throw std::runtime_error(client.error().serialize_compact());
    auto context = std::make_shared<const kubeconfig::ContextSummary>();
    return ConnectedClient{std::move(client).value(), std::move(context)};
}

AppError refused() {
    return AppError::make(ErrorCode::connection, "The API server refused the connection.")
        .with_detail("attempt")
        .with_hint("h");
}

// A connector that counts its attempts and answers with the next scripted outcome.
struct ScriptedConnector {
    std::atomic<int> attempts{0};
    std::vector<bool> outcomes;        // true: success; past the end: success
    runtime::Clock* wait_on = nullptr; // when set, each attempt first sleeps 1 s on it
    ConnectedClient client = made_up_client();

    PoolConnector connector() {
        return [this](const std::string&, std::chrono::milliseconds,
                      bool) -> boost::asio::awaitable<Result<ConnectedClient>> {
            const auto index = static_cast<std::size_t>(attempts++);
            if (wait_on)
                co_await wait_on->sleep_for(1s);
            if (index < outcomes.size() && !outcomes[index])
                co_return refused();
            co_return client;
        };
    }
};

Result<ConnectedClient> get(ClientPool& pool, const PoolConnector& connect,
                            const std::string& id = "c1") {
    return run_async(pool.get(id, connect));
}

TEST(ClientPool, BackOffDoublesFromOneSecondUpToSixty) {
    runtime::ManualClock clock;
    ClientPool pool(15s, true, clock);
    const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> schedule{
        {0, 1s},
        {1, 2s},
        {2, 4s},
        {3, 8s},
        {4, 16s},
        {5, 32s},
        {6, 60s},
        {7, 60s},
        {31, 60s},
        {32, 60s},
        {4'000'000'000u, 60s}};
    for (const auto& [failures, delay] : schedule)
        EXPECT_EQ(pool.backoff_delay(failures), delay) << failures;
    // A base large enough to overflow saturates before the cap.
    ClientPool huge(15s, true, clock, std::chrono::milliseconds(1LL << 40), std::chrono::hours(1));
    EXPECT_EQ(huge.backoff_delay(40), std::chrono::hours(1));
}

TEST(ClientPool, StoredFailureAnswersUntilTheRetryInstant) {
    runtime::ManualClock clock;
    ClientPool pool(15s, true, clock);
    ScriptedConnector script;
    script.outcomes = std::vector<bool>(8, false);
    const auto connect = script.connector();

    auto first = get(pool, connect);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(script.attempts, 1);
    // Within the first second: the stored error, verbatim, with no attempt.
    clock.advance(999ms);
    auto stored = get(pool, connect);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), first.error());
    EXPECT_EQ(script.attempts, 1);
    // Each later failure waits twice as long: 1, 2, 4, 8, 16, 32, then 60 s.
    const std::vector<std::chrono::milliseconds> waits{1s, 2s, 4s, 8s, 16s, 32s, 60s};
    clock.advance(1ms);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_FALSE(get(pool, connect).ok());
        EXPECT_EQ(script.attempts, static_cast<int>(i) + 2) << i;
        if (i + 1 == waits.size())
            break;
        clock.advance(waits[i + 1] - 1ms);
        EXPECT_FALSE(get(pool, connect).ok());
        EXPECT_EQ(script.attempts, static_cast<int>(i) + 2) << "early retry after failure " << i;
        clock.advance(1ms);
    }
    // The eighth failure also waits 60 s; then a success replaces the failure for good.
    clock.advance(60s);
    auto connected = get(pool, connect);
    ASSERT_TRUE(connected.ok());
    EXPECT_EQ(script.attempts, 9);
    clock.advance(24h);
    EXPECT_TRUE(get(pool, connect).ok());
    EXPECT_EQ(script.attempts, 9);
}

TEST(ClientPool, ConcurrentCallersShareOneAttempt) {
    runtime::ManualClock clock;
    ClientPool pool(15s, true, clock);
    ScriptedConnector script;
    script.wait_on = &clock;
    const auto connect = script.connector();
    // The closures outlive their coroutines, which read the captures through them.
    const std::string c1 = "c1";
    auto caller = [&]() -> boost::asio::awaitable<std::optional<Result<ConnectedClient>>> {
        co_return co_await pool.get(c1, connect);
    };
    std::vector<std::future<std::optional<Result<ConnectedClient>>>> callers;
    for (int i = 0; i < 5; ++i)
        callers.push_back(boost::asio::co_spawn(testing::test_runtime().executor(), caller(),
                                                boost::asio::use_future));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
    for (auto& caller : callers) {
        auto result = caller.get();
        ASSERT_TRUE(result && result->ok());
        EXPECT_TRUE((*result)->client.shares_state_with(script.client.client));
    }
    EXPECT_EQ(script.attempts, 1);
    // The same holds for a shared failure.
    ScriptedConnector failing;
    failing.wait_on = &clock;
    failing.outcomes = {false};
    const auto connect_failing = failing.connector();
    const std::string c2 = "c2";
    auto loser = [&]() -> boost::asio::awaitable<std::optional<Result<ConnectedClient>>> {
        co_return co_await pool.get(c2, connect_failing);
    };
    std::vector<std::future<std::optional<Result<ConnectedClient>>>> losers;
    for (int i = 0; i < 3; ++i)
        losers.push_back(boost::asio::co_spawn(testing::test_runtime().executor(), loser(),
                                               boost::asio::use_future));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
    for (auto& lost : losers) {
        auto result = lost.get();
        ASSERT_TRUE(result && !result->ok());
        EXPECT_EQ(result->error(), refused());
    }
    EXPECT_EQ(failing.attempts, 1);
}

class PooledAccess : public ::testing::Test {
protected:
    void SetUp() override {
        test::sign_in();
        runtime_.set_connector(script_.connector());
    }
    void TearDown() override { test::sign_out(); }

    Result<ConnectedClient> standard(const std::string& id = "c1") {
        return run_async(client_for_cluster(runtime_, registry_, store_, id));
    }
    Result<ConnectedClient> watch(const std::string& id = "c1") {
        return run_async(watch_client_for_cluster(runtime_, registry_, store_, id));
    }
    Result<ConnectedClient> stream(const std::string& id = "c1") {
        return run_async(stream_client_for_cluster(runtime_, registry_, store_, id));
    }

    runtime::ManualClock clock_;
    ScriptedConnector script_;
    ClusterRuntime runtime_{clock_};
    clusters::ClusterRegistry registry_{"/nonexistent/clusters.json"};
    kubeconfig::KubeconfigStore store_{"/nonexistent/kubeconfigs"};
};

TEST_F(PooledAccess, PoolsAreIndependentAndBuildTheirOwnClients) {
    std::vector<std::pair<std::chrono::milliseconds, bool>> seen;
    runtime_.set_connector([&](const std::string&, std::chrono::milliseconds read_timeout,
                               bool http2) -> boost::asio::awaitable<Result<ConnectedClient>> {
        seen.emplace_back(read_timeout, http2);
        if (seen.size() == 1)
            co_return refused(); // the watch pool's first attempt
        co_return script_.client;
    });
    EXPECT_FALSE(watch().ok());
    EXPECT_TRUE(standard().ok());
    EXPECT_TRUE(stream().ok());
    EXPECT_FALSE(watch().ok()); // still backing off, unaffected by the other pools
    const std::vector<std::pair<std::chrono::milliseconds, bool>> expected{
        {300s, true}, {15s, true}, {300s, false}};
    EXPECT_EQ(seen, expected);
}

TEST_F(PooledAccess, TheGateIsCheckedOnEveryHitAndNeverStored) {
    ASSERT_TRUE(standard().ok());
    EXPECT_EQ(script_.attempts, 1);
    test::sign_out();
    auto gated = standard();
    ASSERT_FALSE(gated.ok());
    EXPECT_EQ(gated.error().code(), ErrorCode::unauthorized);
    EXPECT_EQ(gated.error().message(), "Sign in to Velor first.");
    // A Connected slot is not a way around the gate, and the refusal left no failure behind.
    test::sign_in();
    EXPECT_TRUE(standard().ok());
    EXPECT_EQ(script_.attempts, 1);
    test::sign_out();
    EXPECT_FALSE(stream().ok());
    test::sign_in();
    EXPECT_TRUE(stream().ok());
    EXPECT_EQ(script_.attempts, 2);
}

TEST_F(PooledAccess, ForgettingStartsAgainFromAnEmptySlot) {
    script_.outcomes = {false, true, true, true};
    forget_cluster(runtime_, "never-used");
    EXPECT_FALSE(standard().ok());
    ASSERT_TRUE(watch().ok());
    ASSERT_TRUE(standard("c2").ok());
    EXPECT_TRUE(runtime_.discovery().store("c1", {}).ok());
    EXPECT_EQ(script_.attempts, 3);
    forget_cluster(runtime_, "c1");
    EXPECT_FALSE(runtime_.standard_pool().contains("c1"));
    EXPECT_FALSE(runtime_.watch_pool().contains("c1"));
    EXPECT_TRUE(runtime_.standard_pool().contains("c2"));
    EXPECT_FALSE(runtime_.discovery().cached("c1"));
    // No back-off is left: the forgotten failure is retried at once.
    EXPECT_TRUE(standard().ok());
    EXPECT_EQ(script_.attempts, 4);
    EXPECT_TRUE(standard("c2").ok());
    EXPECT_EQ(script_.attempts, 4);
}

} // namespace
} // namespace velor::kube
