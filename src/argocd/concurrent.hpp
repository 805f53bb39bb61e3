// Running several requests of one command at the same time and waiting for all of them.
#pragma once

#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velor::argocd {

namespace detail {

// Results need not be default-constructible: each branch hands back an optional.
template <class T> boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

} // namespace detail

// Both results, once both have finished.
template <class A, class B>
boost::asio::awaitable<std::pair<A, B>> run_both(boost::asio::awaitable<A> a,
                                                 boost::asio::awaitable<B> b) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto [order, error_a, result_a, error_b, result_b] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, detail::wrap(std::move(a)), asio::deferred),
            asio::co_spawn(executor, detail::wrap(std::move(b)), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (error_a)
        std::rethrow_exception(error_a);
    if (error_b)
        std::rethrow_exception(error_b);
    co_return std::pair<A, B>(std::move(*result_a), std::move(*result_b));
}

// Every result, with the order in which the tasks finished (indexes into the results).
template <class T> struct AllResults {
    std::vector<std::size_t> completion_order;
    std::vector<T> results;
};

template <class T>
boost::asio::awaitable<AllResults<T>> run_all(std::vector<boost::asio::awaitable<T>> tasks) {
    namespace asio = boost::asio;
    AllResults<T> all;
    if (tasks.empty())
        co_return all;
    auto executor = co_await asio::this_coro::executor;
    using Op =
        decltype(asio::co_spawn(executor, detail::wrap(std::move(tasks[0])), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (auto& task : tasks)
        ops.push_back(asio::co_spawn(executor, detail::wrap(std::move(task)), asio::deferred));
    auto [order, errors, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (auto& error : errors)
        if (error)
            std::rethrow_exception(error);
    all.completion_order.assign(order.begin(), order.end());
    for (auto& result : results)
        all.results.push_back(std::move(*result));
    co_return all;
}

} // namespace velor::argocd
