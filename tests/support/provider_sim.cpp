/*
 * Launches the Node.js model-provider simulator with the extra arguments, waits up to 60 seconds
 * for the first stdout line starting with '{', and reads the provider url and admin port from its
 * JSON. Admin calls then go to that port through admin_request.
 */
#include "support/provider_sim.hpp"

#include <stdexcept>

#include "support/sim.hpp"

namespace velor::test {

ProviderSimulator ProviderSimulator::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"node",
                                  std::string(VELOR_SOURCE_DIR) + "/tests/sim/providers.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProviderSimulator sim;
    sim.process_ = Process::start(argv);
    auto line = sim.process_.wait_for_line([](const std::string& l) { return l.starts_with("{"); },
                                           std::chrono::seconds(60));
    if (!line)
        throw std::runtime_error("model-provider simulator did not start");
    auto info = nlohmann::json::parse(*line);
    sim.url_ = info.at("url").get<std::string>();
    // Kept as text because admin_request takes the port as a string.
    sim.admin_port_ = std::to_string(info.at("adminPort").get<int>());
    return sim;
}

nlohmann::json ProviderSimulator::admin(const std::string& method, const std::string& target,
                                        const nlohmann::json& body) {
    return admin_request(admin_port_, method, target, body);
}

} // namespace velor::test
