// The addresses an Ingress serves, as its rules name them: scheme, host and path.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velor::kube {

// "https" where a TLS entry covers the host (or names no hosts), else "http"; rules without a
// concrete host or without http paths give none; an empty path counts as "/".
std::vector<std::string> ingress_addresses(const nlohmann::json& ingress);

} // namespace velor::kube
