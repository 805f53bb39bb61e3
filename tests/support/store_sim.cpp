/*
 * Launches the log-store simulator with its kind passed as one JSON argument, adding the test
 * server certificate and key for TLS. It then reads the service port and admin port from the first
 * stdout line that mentions "port".
 */
#include "support/store_sim.hpp"

#include <stdexcept>

#include "support/net_peers.hpp"
#include "support/sim.hpp"

namespace velor::test {

StoreSimulator StoreSimulator::start(const std::string& kind, bool tls) {
    nlohmann::json options{{"kind", kind}};
    if (tls) {
        const auto& certs = test_certs();
        options["tls"] = {{"key", certs.server_key_file}, {"cert", certs.server_cert_file}};
    }
    StoreSimulator sim;
    sim.tls_ = tls;
    sim.process_ = Process::start(
        {"node", std::string(VELOR_SOURCE_DIR) + "/tests/sim/logstores.js", options.dump()});
    auto line = sim.process_.wait_for_line([](const std::string& l) { return l.find("\"port\"") != std::string::npos; },
                                           std::chrono::seconds(20));
    if (!line)
        throw std::runtime_error("the log-store simulator did not start");
    auto ready = nlohmann::json::parse(*line);
    sim.port_ = ready.at("port").get<std::uint16_t>();
    sim.admin_port_ = std::to_string(ready.at("admin").get<int>());
    return sim;
}

std::string StoreSimulator::url(const std::string& host) const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

nlohmann::json StoreSimulator::admin(const std::string& method, const std::string& target,
                                     const nlohmann::json& body) {
    return admin_request(admin_port_, method, target, body);
}

} // namespace velor::test
