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
#include "support/run_async.hpp"

namespace velor::net::testing {

using test::run_async;

inline std::string describe(const NetError& e) {
    return std::string(failure_kind_name(e.kind())) + ": " + e.text();
}

#define EXPECT_NET_OK(result) EXPECT_TRUE((result).ok()) << describe((result).error())
#define ASSERT_NET_OK(result) ASSERT_TRUE((result).ok()) << describe((result).error())

} // namespace velor::net::testing
