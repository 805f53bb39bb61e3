// Drives coroutines from a test thread: run one to its end on a multi-threaded runtime and
// get its result (or its exception) back, with a generous real-time guard so a broken
// primitive fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace velor::runtime::test {

namespace asio = boost::asio;

inline constexpr auto guard_limit = std::chrono::seconds(30);

// Runs `work` on its own strand of `executor` and blocks until it ends.
template <class T> T run_to_end(asio::any_io_executor executor, asio::awaitable<T> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(asio::make_strand(executor), std::move(work),
                       [promise](std::exception_ptr e) {
                           if (e)
                               promise->set_exception(e);
                           else
                               promise->set_value();
                       });
    } else {
        asio::co_spawn(asio::make_strand(executor), std::move(work),
                       [promise](std::exception_ptr e, T value) {
                           if (e)
                               promise->set_exception(e);
                           else
                               promise->set_value(std::move(value));
                       });
    }
    if (future.wait_for(guard_limit) != std::future_status::ready)
        throw std::runtime_error("coroutine did not finish within the guard limit");
    return future.get();
}

// Gives other handlers a turn.
inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Polls `condition` from the test thread until it holds (false after the guard limit).
template <class Condition> bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + guard_limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace velor::runtime::test
