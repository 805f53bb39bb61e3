// The asynchronous runtime: one io_context run by several worker threads for every command
// body and background task, and a separate pool for blocking work (files, processes, hashing,
// the secret store) that coroutines await.
//
// The rest of the kit: task.hpp (abortable tasks, guarded sends), oneshot.hpp, broadcast.hpp,
// watch.hpp, queue.hpp (channels), semaphore.hpp (semaphore, async mutex), select.hpp
// (select, select_fair, with_timeout), clock.hpp (Clock, SystemClock, ManualClock, Interval),
// random.hpp (RandomSource, OsRandom, SeededRandom). Waits on all of them are cancellable.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace velor::runtime {

namespace asio = boost::asio;

class Runtime {
public:
    // worker_threads 0 means one per core (at least two).
    explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 8);
    ~Runtime(); // stops the workers and joins them
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a detached coroutine on the workers, on a strand of its own (select and
    // cancellation need one).
    template <class Awaitable> void spawn_detached(Awaitable&& task) {
        asio::co_spawn(asio::make_strand(io_), std::forward<Awaitable>(task), asio::detached);
    }

    // Starts an abortable task on the workers (see Task::spawn).
    template <class Fn> Task spawn(Fn body) { return Task::spawn(executor(), std::move(body)); }

    // Stops the workers; pending work is abandoned.
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result (any type, also one without a default constructor such as Result<T>).
// Exceptions thrown by `fn` are rethrown in the coroutine. The wait is not cut short by
// cancellation: `fn` may use the caller's locals, so the caller always waits for its end
// (a cancelled caller then stops at its next co_await).
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_blocking(asio::thread_pool& pool, Fn fn) {
    using R = std::invoke_result_t<Fn>;
    static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                               void(std::exception_ptr, std::optional<Stored>)>(
        [&pool, &fn](auto handler) {
            auto work = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            asio::post(pool, [&fn, handler = std::move(handler), work]() mutable {
                std::exception_ptr error;
                std::optional<Stored> result;
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        result.emplace();
                    } else {
                        result.emplace(fn());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(work, [handler = std::move(handler), error,
                                  result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
            });
        },
        asio::use_awaitable);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*value);
}

} // namespace velor::runtime
