/*
 * Tests the clock primitives. A `ManualClock` moves only when `advance` is called, wakes sleepers
 * whose deadline has passed in deadline order (ties in the order they slept), and keeps a wall
 * time that can be set apart from the monotonic time. `put_to_sleep` makes each sleep start in a
 * known order by waiting for the clock's sleeper count before spawning the next task. `Interval`
 * ticks on top of the manual clock, and one test sleeps on the real `system_clock`. Wake-ups run
 * on runtime threads, so results are collected in the mutex-guarded `WakeLog` and read through
 * `eventually`.
 */
#include "runtime/clock.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "unit/runtime/harness.hpp"

namespace velor::runtime {
namespace {

using namespace std::chrono_literals;

class WakeLog {
public:
    void add(std::string name) {
        std::lock_guard lock(mutex_);
        names_.push_back(std::move(name));
    }
    // Returns a copy, so the caller can inspect it after the lock is released while other threads
    // keep adding.
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

struct Sleeper {
    std::string name;
    Duration after;
};

// Every sleeper goes to sleep in the listed order, each from its own task.
std::vector<Task> put_to_sleep(asio::any_io_executor executor, ManualClock& clock, WakeLog& log,
                               const std::vector<Sleeper>& sleepers) {
    std::vector<Task> tasks;
    for (const auto& s : sleepers) {
        tasks.push_back(Task::spawn(executor, [&clock, &log, s]() -> asio::awaitable<void> {
            co_await clock.sleep_for(s.after);
            log.add(s.name);
        }));
        // Waiting until this task is registered before spawning the next makes the order of going
        // to sleep the list order, which decides the order of equal deadlines.
        EXPECT_TRUE(clock.wait_for_sleepers(tasks.size()));
    }
    return tasks;
}

TEST(ManualClockTest, SleepersWakeOnlyWhenAdvancedAndInDeadlineOrder) {
    Runtime runtime(4, 1);
    ManualClock clock;
    WakeLog log;
    auto tasks = put_to_sleep(runtime.executor(), clock, log,
                              {{"30ms", 30ms}, {"10ms-a", 10ms}, {"20ms", 20ms}, {"10ms-b", 10ms}});
    EXPECT_TRUE(log.names().empty());
    // At 9ms no deadline (10, 10, 20, 30) has passed; the step to 10ms wakes both 10ms sleepers.
    clock.advance(9ms);
    EXPECT_EQ(clock.sleepers(), 4u);
    clock.advance(1ms);
    // The count drops right after `advance` returns, while the log entries appear only once the
    // woken tasks have run.
    EXPECT_EQ(clock.sleepers(), 2u);
    ASSERT_TRUE(test::eventually([&] { return log.names().size() == 2; }));
    clock.advance(10ms);
    ASSERT_TRUE(test::eventually([&] { return log.names().size() == 3; }));
    EXPECT_EQ(log.names()[2], "20ms");
    clock.advance(10ms);
    ASSERT_TRUE(test::eventually([&] { return log.names().size() == 4; }));
    EXPECT_EQ(log.names()[3], "30ms");
}

// One thread runs the wake-ups, so the log shows the exact order of one big step: by
// deadline, equal deadlines in the order they went to sleep.
TEST(ManualClockTest, OneBigStepWakesInDeadlineThenArrivalOrder) {
    asio::io_context io;
    ManualClock clock;
    WakeLog log;
    std::thread worker;
    // The guard keeps `io.run` from returning while nothing is queued; it is reset at the end so
    // the worker can be joined.
    auto guard = asio::make_work_guard(io);
    worker = std::thread([&] { io.run(); });
    auto tasks = put_to_sleep(io.get_executor(), clock, log,
                              {{"c", 3s}, {"a1", 1s}, {"b", 2s}, {"a2", 1s}, {"late", 10s}});
    // At 5s, the four sleepers with deadlines up to 3s wake: a1 and a2 first in arrival order,
    // then b and c, while `late` (10s) remains.
    clock.advance(5s);
    ASSERT_TRUE(test::eventually([&] { return log.names().size() == 4; }));
    EXPECT_EQ(log.names(), (std::vector<std::string>{"a1", "a2", "b", "c"}));
    EXPECT_EQ(clock.sleepers(), 1u);
    tasks.back().abort();
    ASSERT_TRUE(test::eventually([&] { return tasks.back().is_finished(); }));
    EXPECT_EQ(clock.sleepers(), 0u); // an aborted sleeper leaves the clock
    guard.reset();
    worker.join();
}

TEST(ManualClockTest, APassedDeadlineCompletesAtOnce) {
    Runtime runtime(2, 1);
    ManualClock clock;
    Instant start = clock.now();
    clock.advance(1s);
    // A deadline already passed and a zero sleep both complete without any `advance`; otherwise
    // `run_to_end` would hit its guard limit.
    test::run_to_end(runtime.executor(), clock.sleep_until(start));
    test::run_to_end(runtime.executor(), clock.sleep_for(0s));
    // Sleeping never moves manual time; only the one `advance` does.
    EXPECT_EQ(clock.now(), start + 1s);
}

TEST(ManualClockTest, WallAndMonotonicTimeMoveTogetherUnlessTheWallIsSet) {
    ManualClock clock;
    WallTime wall = clock.wall_now();
    Instant mono = clock.now();
    // A new manual clock starts its wall time at a fixed value, so the test does not depend on the
    // real date.
    EXPECT_EQ(wall, WallTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)));
    clock.advance(90s);
    EXPECT_EQ(clock.wall_now() - wall, 90s);
    EXPECT_EQ(clock.now() - mono, 90s);
    // Setting the wall time moves only the wall clock, while `now()` still shows the 90s that were
    // advanced.
    clock.set_wall_time(wall - 1h); // the user turned the system clock back
    EXPECT_EQ(clock.wall_now(), wall - 1h);
    EXPECT_EQ(clock.now() - mono, 90s);
}

TEST(IntervalTest, TicksAtOnceThenEveryPeriodAndRestartsAfterALateTick) {
    Runtime runtime(2, 1);
    ManualClock clock;
    Instant start = clock.now();
    Interval interval(clock, 100ms);
    std::mutex mutex;
    std::vector<Duration> ticks;
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
        for (;;) {
            // `tick` returns the instant the tick was due, not the moment it fired, which is why
            // the late tick below records 200ms.
            Instant due = co_await interval.tick();
            std::lock_guard lock(mutex);
            ticks.push_back(due - start);
        }
    });
    auto tick_count = [&] {
        std::lock_guard lock(mutex);
        return ticks.size();
    };
    // One sleeper means the first tick came at once and the task is already waiting for the 100ms
    // tick.
    ASSERT_TRUE(clock.wait_for_sleepers(1)); // first tick done, waiting for the second
    EXPECT_EQ(tick_count(), 1u);
    clock.advance(100ms);
    ASSERT_TRUE(test::eventually([&] { return tick_count() == 2 && clock.sleepers() == 1; }));
    // Manual time goes from 100ms to 450ms, and the tick due at 200ms fires only once; the next
    // one is set 100ms after now, at 550ms.
    clock.advance(350ms); // late: one tick, then the schedule starts again from now
    ASSERT_TRUE(test::eventually([&] { return tick_count() == 3 && clock.sleepers() == 1; }));
    // At 549ms the next tick is still 1ms away.
    clock.advance(99ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(test::eventually([&] { return tick_count() == 4; }));
    // The loop never ends on its own, so it is aborted before `ticks` is read.
    task.abort();
    ASSERT_TRUE(test::eventually([&] { return task.is_finished(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ticks, (std::vector<Duration>{0ms, 100ms, 200ms, 550ms}));
}

TEST(SystemClockTest, SleepUsesTheRealClock) {
    Runtime runtime(2, 1);
    Clock& clock = system_clock();
    Instant before = clock.now();
    test::run_to_end(runtime.executor(), clock.sleep_for(2ms));
    // The real clock must show at least the 2ms that were slept.
    EXPECT_GE(clock.now() - before, 2ms);
}

} // namespace
} // namespace velor::runtime
