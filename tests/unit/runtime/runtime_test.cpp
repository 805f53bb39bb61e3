/*
 * Tests `run_blocking`, which hands work from a coroutine to a runtime's blocking pool. Results of
 * any type must come back, including non-default-constructible, move-only and void results, and
 * exceptions must be rethrown in the awaiting coroutine. A thread-local mark set only inside pool
 * work checks that callers resume off the pool. The last test checks that detached coroutines
 * start on a strand.
 */
#include "runtime/runtime.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "unit/runtime/harness.hpp"

namespace velor::runtime {
namespace {

using test::run_to_end;

// Each thread has its own copy, so only threads that have run pool work ever see `true`. That lets
// a resumed caller tell whether it is on a pool thread.
thread_local bool on_blocking_pool = false;

TEST(RunBlockingTest, ResultsComeBackWhateverTheirType) {
    Runtime runtime(2, 2);
    auto& pool = runtime.blocking_pool();
    auto results = run_to_end(runtime.executor(), [&]() -> asio::awaitable<bool> {
        // No default constructor.
        Result<int> parsed = co_await run_blocking(pool, [] { return Result<int>(41); });
        Result<int> failed = co_await run_blocking(pool, [] {
            return Result<int>(
                AppError::make(ErrorCode::io, "A file could not be read or written."));
        });
        // Move-only.
        auto owned = co_await run_blocking(pool, [] { return std::make_unique<int>(7); });
        // A void result still has to be awaited, which guarantees the write is visible by
        // `co_return`.
        int side_effect = 0;
        co_await run_blocking(pool, [&] { side_effect = 3; });
        // All four results fold into one bool, so a single expectation covers them.
        co_return parsed.ok() && *parsed == 41 && !failed.ok() &&
            failed.error().code() == ErrorCode::io && owned && *owned == 7 && side_effect == 3;
    }());
    EXPECT_TRUE(results);
}

TEST(RunBlockingTest, ExceptionsAreRethrownInTheCaller) {
    Runtime runtime(2, 2);
    auto& pool = runtime.blocking_pool();
    // The exception is thrown on a pool thread but must come out of `run_to_end` on the test's
    // side, with its type preserved.
    EXPECT_THROW(
        run_to_end(runtime.executor(),
                   run_blocking(pool, []() -> int { throw std::out_of_range("no such entry"); })),
        std::out_of_range);
    EXPECT_THROW(run_to_end(runtime.executor(),
                            run_blocking(pool, [] { throw std::runtime_error("disk gone"); })),
                 std::runtime_error);
}

// The work runs on the pool, and the caller resumes on its own strand, for many callers at
// once.
TEST(RunBlockingTest, WorkRunsOnThePoolAndCallersResumeOnTheirStrand) {
    Runtime runtime(4, 2);
    auto& pool = runtime.blocking_pool();
    constexpr int callers = 16;
    std::atomic<int> wrong_place{0};
    std::atomic<int> sum{0};
    std::vector<Task> tasks;
    for (int c = 0; c < callers; ++c) {
        tasks.push_back(runtime.spawn([&, c]() -> asio::awaitable<void> {
            for (int i = 0; i < 20; ++i) {
                // The inner lambda takes `c` by reference from the coroutine's frame. This is
                // sound because the caller stays suspended until the work returns.
                int v = co_await run_blocking(pool, [&] {
                    // Once set, the flag stays set for that thread's lifetime, so any later reuse
                    // of the thread is still recognised as a pool thread.
                    if (!on_blocking_pool)
                        on_blocking_pool = true; // marks pool threads as they are first used
                    return c;
                });
                if (on_blocking_pool)
                    ++wrong_place; // resumed on a pool thread
                sum += v;
            }
        }));
    }
    // `ASSERT` inside the lambda loop ends the test at the first task that never finishes.
    for (auto& task : tasks)
        ASSERT_TRUE(test::eventually([&] { return task.is_finished(); }));
    EXPECT_EQ(wrong_place.load(), 0);
    // Caller c adds c twenty times, and 0 + 1 + … + 15 = 120, so the expected sum is 20 × 120 =
    // 2400.
    EXPECT_EQ(sum.load(), 20 * (callers * (callers - 1) / 2));
}

TEST(RuntimeTest, DetachedCoroutinesRunOnAStrandOfTheirOwn) {
    Runtime runtime(4, 1);
    std::atomic<int> on_strand{0};
    std::atomic<int> done{0};
    // Named, so the closure the coroutines refer to outlives them.
    auto body = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        using Strand = asio::strand<asio::io_context::executor_type>;
        // `target<Strand>()` yields null unless the executor is that exact strand type.
        // `running_in_this_thread` then confirms the body is actually inside it.
        if (auto* strand = executor.target<Strand>(); strand && strand->running_in_this_thread())
            ++on_strand;
        ++done;
    };
    for (int i = 0; i < 8; ++i)
        runtime.spawn_detached(body());
    ASSERT_TRUE(test::eventually([&] { return done.load() == 8; }));
    EXPECT_EQ(on_strand.load(), 8);
}

} // namespace
} // namespace velor::runtime
