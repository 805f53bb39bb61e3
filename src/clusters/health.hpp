// What a connection test and a health probe report about a cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velor::clusters {

inline constexpr std::string_view nodes_forbidden_note =
    "Your account may not list nodes; node count unknown.";

struct ClusterHealth {
    std::string server_version;
    std::string platform;
    std::optional<std::uint32_t> node_count;
    std::vector<std::string> notes;
    std::uint32_t latency_ms = 0;
    std::string tls_trust; // "disabled", "kubeconfig" or "system"
    bool via_rancher = false;
    std::optional<std::string> proxy_url;

    bool operator==(const ClusterHealth&) const = default;
};

// The eight keys in order, compact.
std::string write_cluster_health(const ClusterHealth& health);

// "disabled" when TLS verification is skipped, else "kubeconfig" with CA data, else "system".
std::string tls_trust_of(bool insecure_skip_tls_verify, bool has_ca_data);

} // namespace velor::clusters
