// What an install leaves on the stack namespace: the managed and pod-security labels, and the
// setup annotation with the choices of the last install, read back by the status and the next
// install.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "observability/choices.hpp"

namespace velor::observability {

enum class NamespaceOutcome { created, labelled, unchanged };

// The choices in the namespace's setup annotation; nothing when the namespace, the annotation
// or a valid record is missing.
boost::asio::awaitable<Result<std::optional<SetupChoices>>>
read_installed_setup(const kube::KubeClient& client, Stack stack);

// Creates the namespace with the two labels, or labels it; nothing sent when both are set.
boost::asio::awaitable<Result<NamespaceOutcome>>
prepare_stack_namespace(const kube::KubeClient& client, const std::string& namespace_);

boost::asio::awaitable<Status> write_setup_annotation(const kube::KubeClient& client,
                                                      const std::string& namespace_,
                                                      const SetupChoices& choices);

// The namespace object, or nothing when it does not exist.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>>
read_namespace(const kube::KubeClient& client, const std::string& namespace_);

// Labels hold the managed label with exactly "true".
bool is_managed_namespace(const nlohmann::json& ns);

} // namespace velor::observability
