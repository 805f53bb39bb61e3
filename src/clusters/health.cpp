/*
 * Serialises a ClusterHealth into compact JSON with its eight keys in a fixed order, and derives
 * the TLS trust label from two kubeconfig facts.
 */
#include "clusters/health.hpp"

#include "common/json_write.hpp"

namespace velor::clusters {

std::string write_cluster_health(const ClusterHealth& health) {
    common::OrderedJson notes = common::OrderedJson::array();
    for (const auto& note : health.notes)
        notes.push_back(note);
    common::OrderedObject out;
    out.add("serverVersion", health.server_version)
        .add("platform", health.platform)
        .add("nodeCount", health.node_count)
        .add("notes", std::move(notes))
        .add("latencyMs", health.latency_ms)
        .add("tlsTrust", health.tls_trust)
        .add("viaRancher", health.via_rancher)
        .add("proxyUrl", health.proxy_url);
    return common::write_compact(out.value());
}

// Skipping verification wins over CA data: (true, true) gives "disabled", (false, true) gives
// "kubeconfig" and (false, false) gives "system".
std::string tls_trust_of(bool insecure_skip_tls_verify, bool has_ca_data) {
    if (insecure_skip_tls_verify)
        return "disabled";
    return has_ca_data ? "kubeconfig" : "system";
}

} // namespace velor::clusters
