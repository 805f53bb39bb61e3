// The asynchronous runtime: one io_context run by several worker threads for every command
// body and background task, and a separate pool for blocking work (files, processes, hashing,
// the secret store) that coroutines await.
#pragma once

#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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

    // Starts a detached coroutine on the workers.
    template <class Awaitable>
    void spawn_detached(Awaitable&& task) {
        asio::co_spawn(io_, std::forward<Awaitable>(task), asio::detached);
    }

    // Stops the workers; pending work is abandoned.
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result. Exceptions thrown by `fn` are rethrown in the coroutine.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_blocking(asio::thread_pool& pool, Fn fn) {
    using R = std::invoke_result_t<Fn>;
    auto resume_on = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(
        pool.get_executor(),
        [fn = std::move(fn), resume_on]() mutable -> asio::awaitable<R> {
            if constexpr (std::is_void_v<R>) {
                fn();
                co_await asio::post(resume_on, asio::use_awaitable);
            } else {
                R result = fn();
                co_await asio::post(resume_on, asio::use_awaitable);
                co_return result;
            }
        },
        asio::use_awaitable);
}

} // namespace velor::runtime
