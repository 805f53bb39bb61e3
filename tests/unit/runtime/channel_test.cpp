// One-shot, watch and bounded queue channels.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "unit/runtime/harness.hpp"

namespace velor::runtime {
namespace {

using namespace std::chrono_literals;
using test::run_to_end;

// A move-only `unique_ptr` shows the value is moved across threads, and `recv` yields an optional
// that is empty only if nothing was sent.
TEST(OneshotTest, ValueCrossesThreadsAndDroppedSenderCloses) {
    Runtime runtime(2, 1);
    {
        auto [tx, rx] = oneshot<std::unique_ptr<int>>();
        std::thread sender([tx = std::move(tx)]() mutable { tx.send(std::make_unique<int>(5)); });
        auto value = run_to_end(runtime.executor(), rx.recv());
        sender.join();
        ASSERT_TRUE(value && *value);
        EXPECT_EQ(**value, 5);
    }
    {
        auto [tx, rx] = oneshot<int>();
        // The thread destroys its sender without sending, which closes the channel and makes
        // `recv` return nullopt.
        std::thread dropper([tx = std::move(tx)] {});
        dropper.join();
        EXPECT_EQ(run_to_end(runtime.executor(), rx.recv()), std::nullopt);
    }
}

TEST(OneshotTest, SenderLearnsThatTheReceiverHasGone) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // After the receiver is gone, `send` reports failure instead of storing the value.
    EXPECT_FALSE(tx.send(1));
}

TEST(OneshotTest, OnlyTheFirstSendCounts) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));
    // The value can be taken once, and a second `try_recv` finds it gone.
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(WatchTest, ReceiverEndsOnTheLatestValueOfConcurrentWriters) {
    Runtime runtime(4, 1);
    constexpr int writers = 4;
    constexpr int per_writer = 500;
    WatchSender<int> sender(0);
    auto receiver = sender.subscribe();
    std::vector<int> seen;
    // The reader gets its own copy of the receiver, so `receiver` stays usable for the `is_closed`
    // check at the end; `changed` returns false once the last sender is gone.
    auto reader = runtime.spawn([&, rx = receiver]() mutable -> asio::awaitable<void> {
        while (co_await rx.changed())
            seen.push_back(rx.borrow_and_update());
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([tx = sender]() mutable {
            for (int i = 0; i < per_writer; ++i)
                tx.modify([](int& v) { ++v; });
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(sender.version(), std::uint64_t(writers * per_writer));
    { auto last = std::move(sender); } // closes the channel for the reader
    ASSERT_TRUE(test::eventually([&] { return reader.is_finished(); }));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), writers * per_writer); // the newest value is never skipped
    // The reader may coalesce many changes into one wake-up, but the values it sees only ever
    // increase.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(receiver.is_closed());
}

TEST(WatchTest, AChangeMadeBeforeClosingIsStillSeen) {
    Runtime runtime(2, 1);
    std::optional<WatchSender<std::string>> sender(std::in_place, "a");
    auto receiver = sender->subscribe();
    EXPECT_FALSE(receiver.has_changed());
    // `send` returns true because a receiver is subscribed.
    EXPECT_FALSE(sender->send("b") == false); // a receiver exists
    sender.reset();
    // The first `changed` is true because "b" was never marked seen, even with the sender gone;
    // the second is false because the channel is closed.
    auto outcome = run_to_end(runtime.executor(), [&]() -> asio::awaitable<std::pair<bool, bool>> {
        bool first = co_await receiver.changed();
        bool second = co_await receiver.changed();
        co_return std::pair{first, second};
    }());
    EXPECT_EQ(outcome, std::pair(true, false));
    EXPECT_EQ(receiver.borrow(), "b");
}

TEST(WatchTest, SendWithoutReceiversKeepsTheValueForLaterOnes) {
    WatchSender<int> sender(1);
    // `send` returns false with no receivers, yet the value is still stored for later subscribers.
    EXPECT_FALSE(sender.send(2));
    auto receiver = sender.subscribe();
    EXPECT_EQ(receiver.borrow(), 2);
    EXPECT_FALSE(receiver.has_changed()); // a new receiver has seen the current value
    EXPECT_TRUE(sender.send(3));
    EXPECT_TRUE(receiver.has_changed());
}

TEST(QueueTest, ProducersDeliverEveryItemOnceAndWaitForRoom) {
    Runtime runtime(4, 1);
    constexpr int producers = 4;
    constexpr int per_producer = 400;
    auto [tx, rx] = bounded_queue<int>(4);
    std::vector<Task> tasks;
    for (int p = 0; p < producers; ++p) {
        // Each producer holds its own copy of `tx`, so the queue closes only once every producer
        // has finished and the original below is destroyed.
        tasks.push_back(runtime.spawn([p, tx = tx]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < per_producer; ++i)
                EXPECT_TRUE(co_await tx.send(p * per_producer + i));
        }));
    }
    { auto last = std::move(tx); }
    auto received = run_to_end(runtime.executor(), [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        // `recv` returns nullopt once every sender is gone and the queue is empty, which ends this
        // loop.
        while (auto v = co_await rx.recv()) {
            out.push_back(*v);
            if (out.size() % 7 == 0)
                co_await test::yield(); // let the producers fill the queue up
        }
        co_return out;
    }());
    ASSERT_EQ(received.size(), std::size_t(producers * per_producer));
    // A set of the same size rules out duplicates, so together with the count every item arrived
    // exactly once.
    EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size());
}

TEST(QueueTest, AFullQueueHoldsTheSenderBack) {
    Runtime runtime(2, 1);
    auto [tx, rx] = bounded_queue<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    // `try_send` fails at once on a full queue instead of waiting.
    EXPECT_FALSE(tx.try_send(3));
    std::atomic<bool> sent{false};
    auto sender = runtime.spawn([&, tx = tx]() mutable -> asio::awaitable<void> {
        co_await tx.send(3);
        sent = true;
    });
    // Nothing can release the sender but a receive.
    for (int i = 0; i < 100; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(sent);
    // Taking 1 frees a slot, the waiting send completes, and order stays first-in, first-out: 2,
    // then 3.
    EXPECT_EQ(rx.try_recv(), 1);
    ASSERT_TRUE(test::eventually([&] { return sent.load(); }));
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 3);
}

TEST(QueueTest, AGoneReceiverReleasesWaitingSenders) {
    Runtime runtime(2, 1);
    auto [tx, rx] = bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::atomic<int> result{-1};
    auto sender = runtime.spawn(
        [&, tx = tx]() mutable -> asio::awaitable<void> { result = co_await tx.send(2) ? 1 : 0; });
    { auto gone = std::move(rx); }
    ASSERT_TRUE(test::eventually([&] { return result.load() != -1; }));
    // Dropping the receiver wakes the blocked sender with false instead of leaving it suspended.
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(tx.is_closed());
}

// Receives that lose a select leave the channel as it was: later values still arrive.
TEST(ChannelTest, ReceivesThatLoseASelectLeaveTheirChannelsIntact) {
    Runtime runtime(2, 1);
    auto [qtx, qrx] = bounded_queue<int>(4);
    auto [otx, orx] = oneshot<int>();
    WatchSender<int> wtx(0);
    auto wrx = wtx.subscribe();
    auto outcome = run_to_end(runtime.executor(), [&]() -> asio::awaitable<std::size_t> {
        // The fourth branch finishes at once, so `select` returns index 3 and abandons the three
        // pending receives.
        auto first = co_await select(qrx.recv(), orx.recv(), wrx.changed(),
                                     []() -> asio::awaitable<void> { co_return; }());
        co_return first.index();
    }());
    EXPECT_EQ(outcome, 3u);
    ASSERT_TRUE(qtx.try_send(9));
    ASSERT_TRUE(otx.send(8));
    // The watch `send` counts as a change that `wrx` has not yet seen, so `changed` below returns
    // true.
    wtx.send(7);
    auto values = run_to_end(runtime.executor(), [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        out.push_back(*co_await qrx.recv());
        out.push_back(*co_await orx.recv());
        EXPECT_TRUE(co_await wrx.changed());
        out.push_back(wrx.borrow_and_update());
        co_return out;
    }());
    EXPECT_EQ(values, (std::vector<int>{9, 8, 7}));
}

} // namespace
} // namespace velor::runtime
