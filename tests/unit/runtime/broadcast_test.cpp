/*
 * Tests the broadcast channel, in which each subscribed receiver gets its own copy of every value
 * sent after it subscribed. The sender keeps a bounded backlog, and a receiver that falls more
 * than `capacity` values behind gets one `Lagged` item with the count it lost before it resumes at
 * the oldest value still held. Destroying the last sender copy ends the stream with `Closed`, but
 * only after the receiver has drained what is left. Blocking `recv` is run through `run_to_end` on
 * a runtime executor, while `try_recv` is checked straight from the test thread.
 */
#include "runtime/broadcast.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "unit/runtime/harness.hpp"

namespace velor::runtime {
namespace {

using test::run_to_end;

// Each case traces the numbers: with capacity 4 and 10 sends, only 6..9 are kept, so the receiver
// reads Lagged{6}, then 6, 7, 8, 9, then Closed.
TEST(BroadcastTest, LagCountIsExact) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::uint64_t missed; // 0: no lag
    };
    const Case cases[] = {{4, 4, 0}, {4, 5, 1}, {4, 10, 6}, {1, 3, 2}, {4096, 4097, 1}};
    Runtime runtime(2, 1);
    for (const auto& c : cases) {
        BroadcastSender<int> sender(c.capacity);
        auto receiver = sender.subscribe();
        // `send` returns how many receivers will see the value, which is exactly the one
        // subscribed here.
        for (int i = 0; i < c.sent; ++i)
            ASSERT_EQ(sender.send(i), 1u);
        std::vector<BroadcastItem<int>> items;
        {
            // The move puts the only sender into this block, so it dies before reading starts;
            // without that, `recv` would wait past the backlog until the guard limit.
            BroadcastSender<int> last = std::move(sender); // the end closes the channel
        }
        run_to_end(runtime.executor(), [&]() -> asio::awaitable<void> {
            for (;;) {
                items.push_back(co_await receiver.recv());
                if (std::holds_alternative<Closed>(items.back()))
                    co_return;
            }
        }());
        std::vector<BroadcastItem<int>> expected;
        if (c.missed)
            expected.emplace_back(Lagged{c.missed});
        // The first `missed` values were overwritten, so delivery resumes at that value: capacity
        // 4 with 5 sends gives Lagged{1}, then 1..4.
        for (int v = static_cast<int>(c.missed); v < c.sent; ++v)
            expected.emplace_back(v);
        expected.emplace_back(Closed{});
        EXPECT_EQ(items, expected) << "capacity " << c.capacity << ", sent " << c.sent;
    }
}

// Producers on several threads, receivers that read at their own pace: every receiver sees
// its values in order, and what it received plus what it was told it missed is exactly
// what was sent.
TEST(BroadcastTest, EveryReceiverAccountsForEveryValueUnderConcurrency) {
    Runtime runtime(4, 1);
    constexpr int producers = 3;
    constexpr int per_producer = 3000;
    constexpr int receivers = 4;
    BroadcastSender<int> sender(64);
    std::vector<BroadcastReceiver<int>> subs;
    for (int r = 0; r < receivers; ++r)
        subs.push_back(sender.subscribe());

    std::vector<Task> readers;
    std::vector<std::uint64_t> received(receivers, 0), missed(receivers, 0);
    std::vector<int> ordered(receivers, 1); // not vector<bool>: each reader writes its own element
    for (int r = 0; r < receivers; ++r) {
        readers.push_back(
            runtime.spawn([&, r, rx = std::move(subs[r])]() mutable -> asio::awaitable<void> {
                std::vector<int> last(producers, -1);
                for (;;) {
                    auto item = co_await rx.recv();
                    if (auto* v = std::get_if<int>(&item)) {
                        // Values encode their producer: producer 2's value 6004 maps to 6004 /
                        // 3000 = 2, so ordering is checked per producer.
                        int producer = *v / per_producer;
                        ordered[r] = ordered[r] && *v > last[producer];
                        last[producer] = *v;
                        ++received[r];
                        // With capacity 64, these readers fall behind and must see `Lagged` items
                        // to balance the count.
                        if (r % 2 == 1) // the slow ones
                            co_await test::yield();
                    } else if (auto* lag = std::get_if<Lagged>(&item)) {
                        missed[r] += lag->missed;
                    } else {
                        co_return;
                    }
                }
            }));
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread holds its own sender copy, so the channel stays open until the threads end
        // and the original is moved away below.
        threads.emplace_back([&, p, tx = sender]() mutable {
            for (int i = 0; i < per_producer; ++i)
                tx.send(p * per_producer + i);
        });
    }
    for (auto& t : threads)
        t.join();
    { BroadcastSender<int> closing = std::move(sender); }
    for (auto& reader : readers)
        ASSERT_TRUE(test::eventually([&] { return reader.is_finished(); }));
    for (int r = 0; r < receivers; ++r) {
        EXPECT_TRUE(ordered[r]) << "receiver " << r;
        // Lag counts must make up exactly for the gaps: received plus missed equals 9000 for every
        // receiver.
        EXPECT_EQ(received[r] + missed[r], std::uint64_t(producers * per_producer))
            << "receiver " << r;
    }
}

TEST(BroadcastTest, ReceiversSeeOnlyValuesSentAfterSubscribing) {
    BroadcastSender<int> sender(8);
    // With no receivers the value is dropped and the count is 0.
    EXPECT_EQ(sender.send(1), 0u); // nobody listens: dropped
    auto early = sender.subscribe();
    sender.send(2);
    // `resubscribe` starts at the newest position, not at the position of `early`: `late` never
    // sees 2, although 2 is still pending for `early`.
    auto late = early.resubscribe();
    sender.send(3);
    EXPECT_EQ(early.try_recv(), BroadcastItem<int>(2));
    EXPECT_EQ(early.try_recv(), BroadcastItem<int>(3));
    // An open channel with nothing pending gives nullopt, not `Closed`.
    EXPECT_EQ(early.try_recv(), std::nullopt);
    EXPECT_EQ(late.try_recv(), BroadcastItem<int>(3));
    EXPECT_EQ(late.try_recv(), std::nullopt);
}

// A value is held once in the channel and freed when the last receiver that still owes a read of
// it has read it or been destroyed.
TEST(BroadcastTest, ValuesAreReleasedOnceEveryReceiverIsDone) {
    BroadcastSender<std::shared_ptr<int>> sender(16);
    auto reader = sender.subscribe();
    auto value = std::make_shared<int>(7);
    {
        auto leaver = sender.subscribe();
        sender.send(value);
        EXPECT_EQ(value.use_count(), 2); // stored once, not per receiver
        ASSERT_TRUE(reader.try_recv().has_value());
        EXPECT_EQ(value.use_count(), 2); // the leaver still has to take it
    }
    EXPECT_EQ(value.use_count(), 1); // the leaver went without reading
}

TEST(BroadcastTest, ClosedOnlyAfterTheLastSenderCopyAndTheBacklog) {
    Runtime runtime(2, 1);
    std::optional<BroadcastSender<int>> sender(std::in_place, 8);
    auto receiver = sender->subscribe();
    auto copy = *sender;
    sender->send(1);
    // Only one sender goes away here; `copy` keeps the channel open, so the next `try_recv` finds
    // nothing instead of `Closed`.
    sender.reset();
    EXPECT_EQ(receiver.try_recv(), BroadcastItem<int>(1));
    EXPECT_EQ(receiver.try_recv(), std::nullopt); // a copy still lives
    copy.send(2);
    { auto gone = std::move(copy); }
    auto drained =
        run_to_end(runtime.executor(), [&]() -> asio::awaitable<std::vector<BroadcastItem<int>>> {
            std::vector<BroadcastItem<int>> out;
            out.push_back(co_await receiver.recv());
            out.push_back(co_await receiver.recv());
            co_return out;
        }());
    EXPECT_EQ(drained, (std::vector<BroadcastItem<int>>{2, Closed{}}));
}

} // namespace
} // namespace velor::runtime
