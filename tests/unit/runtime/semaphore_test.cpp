/*
 * Tests the async locking primitives. `AsyncMutex` must keep holders exclusive across threads even
 * while a holder suspends. `try_lock` must fail while the mutex is held. `Semaphore` must never
 * hand out more permits than it owns and must serve waiters strictly in arrival order. A waiter
 * cancelled by `with_timeout` must leave the queue without keeping any permit. Each concurrent
 * test spawns tasks on a `Runtime` and waits for them with `wait_all` before checking shared
 * counters.
 */
#include "runtime/semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "unit/runtime/harness.hpp"

namespace velor::runtime {
namespace {

using namespace std::chrono_literals;

// An `ASSERT` failure here only returns from this helper, because gtest's fatal assertions abort
// the current function. The caller goes on to its own checks.
void wait_all(std::vector<Task>& tasks) {
    for (auto& task : tasks)
        ASSERT_TRUE(test::eventually([&] { return task.is_finished(); }));
}

TEST(AsyncMutexTest, ExcludesAcrossThreadsWhileHeldOverAwaits) {
    Runtime runtime(4, 1);
    AsyncMutex mutex;
    constexpr int workers = 8;
    constexpr int rounds = 300;
    // The counter is a plain int, so lost updates would show up if two holders ever overlapped.
    int counter = 0; // guarded by `mutex` only
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::vector<Task> tasks;
    for (int w = 0; w < workers; ++w) {
        tasks.push_back(runtime.spawn([&]() -> asio::awaitable<void> {
            for (int i = 0; i < rounds; ++i) {
                auto guard = co_await mutex.lock();
                // `exchange` returns the previous value. A `true` means another holder had not yet
                // left when this one got the guard.
                if (inside.exchange(true))
                    overlapped = true;
                int seen = counter;
                co_await test::yield(); // others run meanwhile, on other threads
                // This read-yield-write would drop increments under overlap. With exclusion, the
                // final value is exactly 8 × 300 = 2400.
                counter = seen + 1;
                inside = false;
            }
        }));
    }
    wait_all(tasks);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, workers * rounds);
    // Every guard has been destroyed by now, so the mutex must be free again.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexTest, TryLockFailsWhileHeld) {
    AsyncMutex mutex;
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard && guard->owns_lock());
    EXPECT_FALSE(mutex.try_lock());
    // Unlocking through the guard releases the mutex early and leaves the guard no longer owning
    // it.
    guard->unlock();
    EXPECT_FALSE(guard->owns_lock());
    EXPECT_TRUE(mutex.try_lock());
}

TEST(SemaphoreTest, PermitsAreNeverExceeded) {
    Runtime runtime(4, 1);
    constexpr std::size_t permits = 3;
    Semaphore semaphore(permits);
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> most{0};
    std::vector<Task> tasks;
    for (int w = 0; w < 12; ++w) {
        // Workers 0, 3, 6 and 9 take two permits each round; the other eight take one.
        std::size_t want = w % 3 == 0 ? 2 : 1;
        tasks.push_back(runtime.spawn([&, want]() -> asio::awaitable<void> {
            for (int i = 0; i < 100; ++i) {
                auto permit = co_await semaphore.acquire(want);
                // `+=` on the atomic returns the new total, so `now` includes this worker's
                // permits.
                std::size_t now = held += want;
                std::size_t prev = most.load();
                // Raises `most` to the highest total seen. On failure, `compare_exchange_weak`
                // reloads `prev`, and the loop stops once `now` is no larger.
                while (now > prev && !most.compare_exchange_weak(prev, now)) {
                }
                co_await test::yield();
                held -= want;
            }
        }));
    }
    wait_all(tasks);
    EXPECT_LE(most.load(), permits);
    // Every permit was returned, so all three are free again.
    EXPECT_EQ(semaphore.available_permits(), permits);
}

// A waiter for two permits is served before a later waiter for one, although one permit
// is free all along: nobody overtakes the head of the queue.
TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
    Runtime runtime(2, 1);
    Semaphore semaphore(2);
    // One of the two permits is taken, leaving exactly one free for the rest of the test.
    auto held = semaphore.try_acquire(1);
    ASSERT_TRUE(held);
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto record = [&](std::string who) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(who));
    };
    auto big = runtime.spawn([&]() -> asio::awaitable<void> {
        auto permit = co_await semaphore.acquire(2);
        record("big");
    });
    // Once the big waiter queues, the free permit is no longer handed out.
    ASSERT_TRUE(test::eventually([&] { return !semaphore.try_acquire(1).has_value(); }));
    auto small = runtime.spawn([&]() -> asio::awaitable<void> {
        auto permit = co_await semaphore.acquire(1);
        record("small");
    });
    // Two permits are now free and the head waiter needs both, so `small` can only proceed after
    // `big`'s permit is destroyed at the end of its coroutine.
    held->release();
    ASSERT_TRUE(test::eventually([&] { return big.is_finished() && small.is_finished(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
    EXPECT_EQ(semaphore.available_permits(), 2u);
}

// The head waiter gives up (time-out): the waiter behind it, which fits, is served at once.
TEST(SemaphoreTest, ACancelledHeadWaiterUnblocksTheQueue) {
    Runtime runtime(2, 1);
    ManualClock clock;
    Semaphore semaphore(2);
    auto held = semaphore.try_acquire(1);
    std::optional<bool> big_got;
    auto big = runtime.spawn([&]() -> asio::awaitable<void> {
        // The acquire is cancelled if one second of manual-clock time passes before two permits
        // are free.
        auto permit = co_await with_timeout(semaphore.acquire(2), 1s, clock);
        big_got = permit.has_value();
    });
    // Advancing the clock before the timeout's sleep is registered would not fire it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // A successful `try_acquire` yields a temporary permit that goes back at once, so this polling
    // takes nothing for good.
    ASSERT_TRUE(test::eventually([&] { return !semaphore.try_acquire(1).has_value(); }));
    std::atomic<bool> small_got{false};
    auto small = runtime.spawn([&]() -> asio::awaitable<void> {
        auto permit = co_await semaphore.acquire(1);
        small_got = true;
    });
    // The timeout fires and the head wait is cancelled. `small` then fits into the single free
    // permit without anyone releasing.
    clock.advance(1s);
    ASSERT_TRUE(test::eventually([&] { return big.is_finished() && small.is_finished(); }));
    EXPECT_EQ(big_got, false);
    EXPECT_TRUE(small_got);
    // Returns the permit taken at the start, so no permits are held.
    held.reset();
    EXPECT_EQ(semaphore.available_permits(), 2u); // the cancelled wait kept nothing
}

} // namespace
} // namespace velor::runtime
