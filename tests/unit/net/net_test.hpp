// Shared pieces of the network tests: a runtime to run coroutines on, and the peers.
#pragma once

#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/net_error.hpp"
#include "runtime/runtime.hpp"
#include "support/net_peers.hpp"

namespace velor::net::testing {

// Runs `task` on the runtime's workers and waits for its result.
template <class T> T run_async(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return *boost::asio::co_spawn(rt.executor(), wrapped(std::move(task)), boost::asio::use_future)
                .get();
}

inline std::string describe(const NetError& e) {
    return std::string(failure_kind_name(e.kind())) + ": " + e.text();
}

#define EXPECT_NET_OK(result) EXPECT_TRUE((result).ok()) << describe((result).error())
#define ASSERT_NET_OK(result) ASSERT_TRUE((result).ok()) << describe((result).error())

} // namespace velor::net::testing
