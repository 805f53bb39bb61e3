// Runs a coroutine on a runtime's workers from a test's thread and waits for its result.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace velor::test {

// The task's result; what it threw is rethrown here.
template <class T> T run_async(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
    // use_future needs a default-constructible value: results often are not.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return *boost::asio::co_spawn(rt.executor(), wrapped(std::move(task)), boost::asio::use_future)
                .get();
}

} // namespace velor::test
