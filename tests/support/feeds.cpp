#include "support/feeds.hpp"

#include <stdexcept>

#include "support/net_peers.hpp"
#include "support/sim.hpp"

namespace velor::test {

FeedServer FeedServer::start() {
    const auto& certs = test_certs();
    nlohmann::json options{{"key", certs.server_key_file},
                           {"cert", certs.server_cert_file},
                           {"dir", std::string(VELOR_FIXTURES_DIR) + "/news"}};
    FeedServer server;
    // The options reach the script as one JSON argument.
    server.process_ = Process::start(
        {"node", std::string(VELOR_SOURCE_DIR) + "/tests/sim/feeds.js", options.dump()});
    auto line = server.process_.wait_for_line(
        [](const std::string& l) { return l.starts_with("{"); }, std::chrono::seconds(30));
    if (!line)
        throw std::runtime_error("feed server did not start");
    auto info = nlohmann::json::parse(*line);
    // The HTTPS port is kept as a number for url, the admin port as text, the form admin_request
    // takes.
    server.port_ = info.at("port").get<std::uint16_t>();
    server.admin_port_ = std::to_string(info.at("adminPort").get<int>());
    return server;
}

std::string FeedServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void FeedServer::set_routes(const nlohmann::json& routes) {
    admin_request(admin_port_, "PUT", "/routes", routes);
}

void FeedServer::add_routes(const nlohmann::json& routes) {
    admin_request(admin_port_, "POST", "/routes", routes);
}

nlohmann::json FeedServer::requests() {
    return admin_request(admin_port_, "GET", "/requests");
}

void FeedServer::clear_requests() {
    admin_request(admin_port_, "DELETE", "/requests");
}

} // namespace velor::test
