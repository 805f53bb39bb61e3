/*
 * Tests `Task` handles spawned on a runtime or on a plain `io_context`. Aborting must stop guarded
 * sends from a busy task, end tasks parked on a receive or a sleep, and skip a body that has not
 * started. `join` must report a throw as an `internal` error carrying the exception's message,
 * while a normal return or an abort counts as success. Default-constructed tokens and handles must
 * do nothing. `EventLog` counts each task's sends under a lock so the test thread can read them
 * while tasks run.
 */
#include "runtime/task.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "unit/runtime/harness.hpp"

namespace velor::runtime {
namespace {

using test::run_to_end;

// What a streaming task hands to its channel: events counted per task.
class EventLog {
public:
    // Holds one counter per task index. `record` and `count` expect an index below the size given
    // here.
    explicit EventLog(std::size_t tasks) : counts_(tasks, 0) {}
    void record(std::size_t task) {
        std::lock_guard lock(mutex_);
        ++counts_[task];
    }
    std::size_t count(std::size_t task) const {
        std::lock_guard lock(mutex_);
        return counts_[task];
    }

private:
    // Mutable so that the const `count` can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::size_t> counts_;
};

TEST(TaskTest, NoEventIsSentAfterAbortReturns) {
    Runtime runtime(4, 1);
    constexpr std::size_t task_count = 8;
    EventLog log(task_count);
    std::vector<Task> tasks;
    for (std::size_t i = 0; i < task_count; ++i) {
        // A busy producer that never waits on anything but a yield: the guarded send alone
        // has to keep it quiet after the abort.
        tasks.push_back(runtime.spawn([&log, i](AbortToken token) -> asio::awaitable<void> {
            for (;;) {
                // The callback runs only while the task is not aborted, and this is the only thing
                // stopping the loop's sends.
                token.send_unless_aborted([&] { log.record(i); });
                co_await test::yield();
            }
        }));
    }
    std::vector<std::size_t> at_abort(task_count);
    for (std::size_t i = 0; i < task_count; ++i) {
        // Waiting for three events shows the task is really running before it is aborted.
        ASSERT_TRUE(test::eventually([&] { return log.count(i) >= 3; }));
        tasks[i].abort();
        // Read straight after `abort` returns, so any later increment is a send made after the
        // abort.
        at_abort[i] = log.count(i);
    }
    for (std::size_t i = 0; i < task_count; ++i) {
        ASSERT_TRUE(test::eventually([&] { return tasks[i].is_finished(); }));
        EXPECT_TRUE(tasks[i].is_aborted());
        EXPECT_EQ(log.count(i), at_abort[i]) << "task " << i << " sent after its abort";
    }
}

TEST(TaskTest, AbortEndsATaskParkedOnAWait) {
    Runtime runtime(2, 1);
    BroadcastSender<int> sender(8);
    ManualClock clock;
    std::atomic<bool> got_past{false};
    auto receiving =
        runtime.spawn([&, receiver = sender.subscribe()]() mutable -> asio::awaitable<void> {
            co_await receiver.recv();
            got_past = true;
        });
    auto sleeping = runtime.spawn([&]() -> asio::awaitable<void> {
        co_await clock.sleep_for(std::chrono::hours(1));
        got_past = true;
    });
    // Abort only after the sleep is registered, so it interrupts a real wait rather than racing
    // its start.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    receiving.abort();
    sleeping.abort();
    ASSERT_TRUE(
        test::eventually([&] { return receiving.is_finished() && sleeping.is_finished(); }));
    EXPECT_FALSE(got_past);
    // The aborted sleep takes its registration with it.
    EXPECT_EQ(clock.sleepers(), 0u);
    // The aborted receiver left the channel with the task's frame.
    EXPECT_EQ(sender.receiver_count(), 0u);
}

TEST(TaskTest, AbortBeforeTheFirstRunSkipsTheBody) {
    asio::io_context io;
    bool ran = false;
    // The task is only scheduled here; nothing runs until `io.run()`.
    auto task = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    });
    // Aborting before the context runs means the body never starts. `io.run()` then returns once
    // the task has wound up.
    task.abort();
    io.run();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(task.is_finished());
}

// An abort counts as a clean ending (`ok`), while a throw becomes an `internal` error.
TEST(TaskTest, JoinReportsHowTheBodyEnded) {
    enum class Ending { returns, throws, aborted };
    struct Case {
        Ending ending;
        bool ok;
    };
    const Case cases[] = {
        {Ending::returns, true}, {Ending::throws, false}, {Ending::aborted, true}};
    Runtime runtime(2, 1);
    for (const auto& c : cases) {
        ManualClock clock;
        auto task = runtime.spawn([&clock, ending = c.ending]() -> asio::awaitable<void> {
            if (ending == Ending::throws)
                throw std::runtime_error("probe failed");
            if (ending == Ending::aborted)
                co_await clock.sleep_for(std::chrono::hours(1));
        });
        if (c.ending == Ending::aborted) {
            ASSERT_TRUE(clock.wait_for_sleepers(1));
            task.abort();
        }
        // `join` is awaited on the runtime's executor, which waits until the body has ended in
        // whichever of the three ways.
        Status status = run_to_end(runtime.executor(), task.join());
        EXPECT_EQ(status.ok(), c.ok) << static_cast<int>(c.ending);
        if (!status.ok()) {
            EXPECT_EQ(status.error().code(), ErrorCode::internal);
            // The exception's message ends up in the error's detail.
            EXPECT_NE(status.error().detail()->find("probe failed"), std::string::npos);
        }
        EXPECT_TRUE(task.is_finished());
    }
}

TEST(TaskTest, DefaultTokenAndHandleAreInert) {
    AbortToken token;
    EXPECT_FALSE(token.is_aborted());
    // A token that was never tied to a task just runs the callback and passes on its result, true
    // or false.
    EXPECT_TRUE(token.send_unless_aborted([] { return true; }));
    EXPECT_FALSE(token.send_unless_aborted([] { return false; }));
    // An empty handle ignores `abort` and reports itself finished.
    Task task;
    task.abort();
    EXPECT_TRUE(task.is_finished());
}

} // namespace
} // namespace velor::runtime
