/*
 * Connects a command body to the cluster named by its "id" argument, through the cluster runtime,
 * registry and kubeconfig store held in the call's state. It also wraps a page channel as a sink
 * for a task's text events.
 */
#include "commands/cluster_calls.hpp"

#include "clusters/registry.hpp"
#include "commands/context.hpp"
#include "kube/runtime.hpp"
#include "kubeconfig/store.hpp"

namespace velor::commands {

boost::asio::awaitable<Result<kube::ConnectedClient>> standard_client(CallContext& context) {
    co_return co_await kube::client_for_cluster(
        context.state<kube::ClusterRuntime>(), context.state<clusters::ClusterRegistry>(),
        context.state<kubeconfig::KubeconfigStore>(), context.text("id"));
}

boost::asio::awaitable<Result<kube::ConnectedClient>> watch_client(CallContext& context) {
    co_return co_await kube::watch_client_for_cluster(
        context.state<kube::ClusterRuntime>(), context.state<clusters::ClusterRegistry>(),
        context.state<kubeconfig::KubeconfigStore>(), context.text("id"));
}

std::function<bool(std::string text)> channel_sink(Channel channel, runtime::AbortToken token) {
    return [channel = std::move(channel), token = std::move(token)](std::string text) {
        // The text is sent only while the token is not aborted, and the returned bool is
        // send_unless_aborted's answer.
        return token.send_unless_aborted([&] { return channel.send_text(std::move(text)); });
    };
}

} // namespace velor::commands
