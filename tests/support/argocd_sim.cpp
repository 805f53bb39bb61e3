/*
 * Starts the Argo CD simulator script under node with the caller's extra options, waits for its
 * first output line that begins a JSON object, and takes the API address and the admin port from
 * it. Every admin call then goes through admin_request on that port.
 */
#include "support/argocd_sim.hpp"

#include <stdexcept>

#include "support/sim.hpp"

namespace velor::test {

ArgoSimulator ArgoSimulator::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"node", std::string(VELOR_SOURCE_DIR) + "/tests/sim/argocd.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    ArgoSimulator sim;
    sim.process_ = Process::start(argv);
    // The simulator reports itself in one JSON line; lines before it are skipped by the predicate,
    // and sixty seconds without one counts as a failed start.
    auto line = sim.process_.wait_for_line([](const std::string& l) { return l.starts_with("{"); },
                                           std::chrono::seconds(60));
    if (!line)
        throw std::runtime_error("Argo CD simulator did not start");
    auto info = nlohmann::json::parse(*line);
    sim.url_ = info.at("url").get<std::string>();
    auto admin_url = info.at("adminUrl").get<std::string>();
    // Keeps the text after the last colon, so an adminUrl ending in ":40123" gives the port text
    // "40123".
    sim.admin_port_ = admin_url.substr(admin_url.rfind(':') + 1);
    return sim;
}

nlohmann::json ArgoSimulator::admin(const std::string& method, const std::string& target,
                                    const nlohmann::json& body) {
    return admin_request(admin_port_, method, target, body);
}

} // namespace velor::test
