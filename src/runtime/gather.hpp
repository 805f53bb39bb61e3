// Running one awaitable per index with at most a given number in flight, inside the caller's
// task, and collecting their results in index order.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/semaphore.hpp"

namespace velor::runtime {

// `make(i)` gives the awaitable of index i; an exception of one is rethrown once all ended.
template <class T, class Make>
boost::asio::awaitable<std::vector<T>> gather_bounded(std::size_t count, std::size_t in_flight,
                                                      Make make) {
    namespace asio = boost::asio;
    std::vector<T> results;
    if (count == 0)
        co_return results;
    Semaphore permits(in_flight);
    auto executor = co_await asio::this_coro::executor;
    auto one = [&](std::size_t index) -> asio::awaitable<T> {
        auto permit = co_await permits.acquire();
        co_return co_await make(index);
    };
    using Op = decltype(asio::co_spawn(executor, one(0), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        ops.push_back(asio::co_spawn(executor, one(i), asio::deferred));
    auto [order, errors, values] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (errors[i])
            std::rethrow_exception(errors[i]);
        results.push_back(std::move(values[i]));
    }
    co_return results;
}

} // namespace velor::runtime
