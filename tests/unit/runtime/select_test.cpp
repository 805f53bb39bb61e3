#include "runtime/select.hpp"

#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/broadcast.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "unit/runtime/harness.hpp"

namespace velor::runtime {
namespace {

using namespace std::chrono_literals;
using test::run_to_end;

TEST(SelectTest, TheFirstToFinishWinsAndTheOthersAreCancelled) {
    Runtime runtime(4, 1);
    ManualClock clock;
    BroadcastSender<int> events(4);
    auto events_rx = events.subscribe();
    auto [tx, rx] = bounded_queue<std::string>(1);
    std::atomic<bool> loser_cancelled{false};
    auto watcher = [&]() -> asio::awaitable<int> {
        try {
            auto item = co_await events_rx.recv();
            co_return std::get<int>(item);
        } catch (const boost::system::system_error& e) {
            loser_cancelled = e.code() == asio::error::operation_aborted;
            throw;
        }
    };
    std::thread feeder([&, tx = std::move(tx)]() mutable {
        clock.wait_for_sleepers(1); // the select is under way
        tx.try_send("hello");
    });
    auto outcome =
        run_to_end(runtime.executor(), select(watcher(), clock.sleep_for(1h), rx.recv()));
    feeder.join();
    ASSERT_EQ(outcome.index(), 2u);
    EXPECT_EQ(std::get<2>(outcome), "hello");
    EXPECT_TRUE(loser_cancelled);
    EXPECT_EQ(clock.sleepers(), 0u); // the sleep went with its branch
    events.send(5);
    EXPECT_EQ(events_rx.try_recv(), BroadcastItem<int>(5)); // still subscribed, nothing lost
}

TEST(SelectTest, AWinnerThatThrowsRethrows) {
    Runtime runtime(2, 1);
    ManualClock clock;
    auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("broken source");
        co_return 0;
    };
    EXPECT_THROW(run_to_end(runtime.executor(), select(failing(), clock.sleep_for(1h))),
                 std::runtime_error);
    EXPECT_EQ(clock.sleepers(), 0u);
}

// Two queues that both hold a value when the select starts: one wins, the other keeps its
// value. select gives the earlier argument priority; select_fair spreads the wins.
TEST(SelectTest, ReadyBranchesNeverLoseValues) {
    Runtime runtime(4, 1);
    SeededRandom random(42);
    constexpr int rounds = 100;
    for (bool fair : {false, true}) {
        auto [tx_a, rx_a] = bounded_queue<int>(1);
        auto [tx_b, rx_b] = bounded_queue<int>(1);
        int wins[2] = {0, 0};
        for (int round = 0; round < rounds; ++round) {
            ASSERT_TRUE(tx_a.try_send(round));
            ASSERT_TRUE(tx_b.try_send(-round));
            auto outcome =
                run_to_end(runtime.executor(), fair ? select_fair(random, rx_a.recv(), rx_b.recv())
                                                    : select(rx_a.recv(), rx_b.recv()));
            ++wins[outcome.index()];
            auto& winner_rx = outcome.index() == 0 ? rx_a : rx_b;
            auto& loser_rx = outcome.index() == 0 ? rx_b : rx_a;
            EXPECT_EQ(*std::visit([](auto& v) { return v; }, outcome),
                      outcome.index() == 0 ? round : -round);
            EXPECT_EQ(winner_rx.try_recv(), std::nullopt);
            EXPECT_EQ(loser_rx.try_recv(), outcome.index() == 0 ? -round : round) << round;
        }
        if (fair) {
            EXPECT_GT(wins[0], rounds / 5);
            EXPECT_GT(wins[1], rounds / 5);
        } else {
            EXPECT_EQ(wins[0], rounds);
        }
    }
}

// Takes from a plain buffer without suspending, as a subscription serves what it holds.
asio::awaitable<int> take_front(std::deque<int>& from) {
    int value = from.front();
    from.pop_front();
    co_return value;
}

// Branches that finish without ever suspending: the winner takes its value, the loser none.
TEST(SelectTest, BranchesThatFinishAtOnceNeverLoseValues) {
    Runtime runtime(4, 1);
    SeededRandom random(7);
    for (bool fair : {false, true}) {
        for (int round = 0; round < 100; ++round) {
            std::deque<int> a{round};
            std::deque<int> b{-round};
            auto outcome = run_to_end(runtime.executor(),
                                      fair ? select_fair(random, take_front(a), take_front(b))
                                           : select(take_front(a), take_front(b)));
            EXPECT_EQ(a.size() + b.size(), 1u) << "round " << round << (fair ? " fair" : "");
            EXPECT_EQ(outcome.index() == 0 ? a.size() : b.size(), 0u);
        }
    }
}

TEST(WithTimeoutTest, TimesOutOnlyWhenTheManualClockReachesTheLimit) {
    Runtime runtime(2, 1);
    ManualClock clock;
    auto [tx, rx] = bounded_queue<int>(1);
    std::optional<std::optional<std::optional<int>>> outcome;
    auto task = runtime.spawn(
        [&]() -> asio::awaitable<void> { outcome = co_await with_timeout(rx.recv(), 5s, clock); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(4s);
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_FALSE(task.is_finished());
    clock.advance(1s);
    ASSERT_TRUE(test::eventually([&] { return task.is_finished(); }));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::nullopt); // timed out
    ASSERT_TRUE(tx.try_send(3));       // the cancelled receive took nothing
    EXPECT_EQ(rx.try_recv(), 3);
}

TEST(WithTimeoutTest, AnOperationThatFinishesInTimeWins) {
    struct Case {
        Duration limit;
        const char* what;
    };
    // A zero limit is a tie with a ready operation: the operation wins.
    const Case cases[] = {{5s, "ready before the limit"}, {0s, "tie with the limit"}};
    Runtime runtime(2, 1);
    for (const auto& c : cases) {
        ManualClock clock;
        auto [tx, rx] = bounded_queue<int>(1);
        ASSERT_TRUE(tx.try_send(11));
        auto outcome = run_to_end(runtime.executor(), with_timeout(rx.recv(), c.limit, clock));
        ASSERT_TRUE(outcome.has_value()) << c.what;
        EXPECT_EQ(*outcome, 11) << c.what;
        EXPECT_EQ(clock.sleepers(), 0u) << c.what;
    }
}

// The real clock's timer honours cancellation both ways: a short limit times out, and a
// ready operation does not wait for a long limit.
TEST(WithTimeoutTest, WorksOnTheSystemClock) {
    Runtime runtime(2, 1);
    auto [tx, rx] = bounded_queue<int>(1);
    auto timed_out = run_to_end(runtime.executor(), with_timeout(rx.recv(), 2ms, system_clock()));
    EXPECT_EQ(timed_out, std::nullopt);
    ASSERT_TRUE(tx.try_send(4));
    auto quick = run_to_end(runtime.executor(), with_timeout(rx.recv(), 1h, system_clock()));
    EXPECT_EQ(quick, std::optional<std::optional<int>>(4));
}

} // namespace
} // namespace velor::runtime
