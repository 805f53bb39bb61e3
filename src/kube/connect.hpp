// Building the client of one kubeconfig context: the proxy decision (the kubeconfig's
// proxy-url, else HTTPS_PROXY / ALL_PROXY unless NO_PROXY excludes the server), the stack
// (HTTP/2-capable, or HTTP/1.1 only), TLS, time-outs and the authentication layer. It opens
// no connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "kubeconfig/model.hpp"
#include "net/proxy_env.hpp"

namespace velor::kube {

boost::asio::awaitable<Result<KubeClient>>
connect_cluster(const kubeconfig::SingleContextKubeconfig& kubeconfig,
                std::chrono::milliseconds read_timeout, std::string_view context,
                bool http2_allowed);
// The same with the environment read through `env` (tests pass their own).
boost::asio::awaitable<Result<KubeClient>>
connect_cluster(const kubeconfig::SingleContextKubeconfig& kubeconfig,
                std::chrono::milliseconds read_timeout, std::string_view context,
                bool http2_allowed, net::EnvLookup env);

// The proxy address for the server: the kubeconfig's proxy-url when set, else the
// environment's (HTTPS_PROXY / ALL_PROXY unless NO_PROXY exempts the server); nullopt for
// none. Fails with the proxy error when the environment's value does not parse.
Result<std::optional<std::string>> choose_proxy(const std::optional<std::string>& proxy_url,
                                                std::string_view server, const net::EnvLookup& env);

} // namespace velor::kube
