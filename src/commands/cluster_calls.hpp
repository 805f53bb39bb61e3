// What the cluster command bodies share: the clients of the cluster the call names by its
// "id" argument, and the sink that hands a task's events to the page's channel.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kube/pool.hpp"
#include "runtime/task.hpp"
#include "shell.hpp"

namespace velor::commands {

class CallContext;

// From the standard pool (one-off requests).
boost::asio::awaitable<Result<kube::ConnectedClient>> standard_client(CallContext& context);
// From the watch pool (watches and followed streams).
boost::asio::awaitable<Result<kube::ConnectedClient>> watch_client(CallContext& context);

// Sends on the page's channel unless the task has been aborted.
std::function<bool(std::string text)> channel_sink(Channel channel, runtime::AbortToken token);

} // namespace velor::commands
