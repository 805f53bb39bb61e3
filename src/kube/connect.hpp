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

namespace velor::kube {

inline constexpr std::chrono::milliseconds connect_timeout{8000};
inline constexpr std::chrono::milliseconds write_timeout{295000};

boost::asio::awaitable<Result<KubeClient>>
connect_cluster(const kubeconfig::SingleContextKubeconfig& kubeconfig,
                std::chrono::milliseconds read_timeout, std::string_view context,
                bool http2_allowed);

// The variable, else its lower-case form when unset; a blank value counts as none (and then
// the lower-case name is not read). Returned untrimmed.
std::optional<std::string> proxy_from_env(std::string_view name);

// True when an entry of the NO_PROXY list excludes host:port (host lower case).
bool no_proxy_excludes(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// The proxy address for the server: the kubeconfig's proxy-url when set, else the
// environment's; nullopt for none. Fails with the proxy error when the environment's value
// does not parse.
Result<std::optional<std::string>> choose_proxy(const std::optional<std::string>& proxy_url,
                                                std::string_view server);

// True when VELOR_HTTP1 is exactly "1".
bool http1_forced();

} // namespace velor::kube
